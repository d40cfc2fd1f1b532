// The local API's gate and reply pieces without a server: query parsing,
// callback names, escaping (checked by running the replies in node), origins,
// the Host header and the owner of a loopback connection.
#include "localapi/LocalApiGate.h"
#include "localapi/LoopbackPeer.h"
#include "localapi/MongooseThread.h"

#include "backend/SystemConfig.h"

#include "ForeignClient.h"
#include "LoopbackExchange.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// Gives the functions that check requests and build replies tables of good and bad input and
// compares each verdict with the expected one. Reply text is also run as script, so that escaping
// is judged by what a page would receive. The peer tests open real loopback connections and ask
// LoopbackPeerUid who owns the client's end, with Listener and LocalPort supplying the two ports.
// Each test builds its own input, so they can run in any order.
wxString U(const char* utf8)
{
    return wxString::FromUTF8(utf8);
}

TEST(LocalApiQuery, SplitsAtEveryAmpersandAndTheFirstEquals)
{
    // The size counts different keys, the empty one included. "a=1&&b=2" gives 3, as the gap
    // between the ampersands becomes an entry with an empty key, and "a=1&a=2" gives 1, with the
    // later value kept. Even an empty query gives one entry.
    struct Case {
        const char* query;
        std::vector<std::pair<const char*, const char*>> expected;
        size_t size;
    } cases[] = {
        {"", {{"", ""}}, 1},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, 2},
        {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}, 3},
        {"a=x=y", {{"a", "x=y"}}, 1},
        {"flag", {{"flag", ""}}, 1},
        {"a=1&a=2", {{"a", "2"}}, 1},
        {"cb=%41%27", {{"cb", "%41%27"}}, 1}, // no percent decoding
        {"k=caf\xc3\xa9", {{"k", "caf\xc3\xa9"}}, 1},
    };
    for (const Case& c : cases) {
        QueryParams params(100);
        ParseQueryString(c.query, params);
        EXPECT_EQ(params.size(), c.size) << c.query;
        for (const auto& kv : c.expected) {
            // Looked up with find because the index operator would add a missing key and so hide
            // that it was absent.
            auto found = params.find(U(kv.first));
            ASSERT_NE(found, params.end()) << c.query << " key " << kv.first;
            EXPECT_EQ(found->second, U(kv.second)) << c.query;
        }
    }
    // Bytes that are not UTF-8 are kept, one character each.
    QueryParams params(100);
    ParseQueryString("k=\xff\xfe", params);
    // wxString::FromUTF8 gives an empty string for such bytes, so a length of 2 shows that the
    // parser treats them in another way.
    EXPECT_EQ(params[wxString("k")].length(), 2u);
}

TEST(LocalApiCallback, OnlyPlainDottedIdentifiersUpToTheCap)
{
    // The cap itself is still accepted and one character more is not. Each part between dots is an
    // identifier of its own, so "a.9b" fails just as "9cb" does, and an empty part fails as well.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"cb", true}, {"jQuery1234_5678", true}, {"$._x.y9", true}, {"a.b.c", true},
        {std::string(kMaxCallbackNameLength, 'a'), true},
        {std::string(kMaxCallbackNameLength + 1, 'a'), false},
        {"", false}, {"9cb", false}, {"a..b", false}, {".a", false}, {"a.", false}, {"a.9b", false},
        {"alert(1)//", false}, {"a-b", false}, {"a b", false}, {"a\nb", false}, {"caf\xc3\xa9", false},
        {"a[0]", false}, {"a;b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidCallbackName(c.name), c.valid) << c.name;
        QueryParams params(100);
        params[wxString("jsonCB")] = wxString::FromUTF8(c.name.c_str());
        // A name that is not accepted does not fail the request: the reply is sent to the default
        // callback, as it is when no name is given.
        EXPECT_EQ(CallbackNameFor(params), c.valid ? c.name : std::string("jsonCVResp")) << c.name;
    }
    QueryParams none(100);
    EXPECT_EQ(CallbackNameFor(none), "jsonCVResp");
}

// Values a caller or the computer supplies, each of which breaks an
// unescaped script or string literal.
const char* const kHostileValues[] = {
    "plain",
    "it's",
    "say \"hi\"",
    "back\\slash\\",
    "line\nbreak\rreturn",
    "sep\xe2\x80\xa8" "ara\xe2\x80\xa9tors",
    "</script><script>alert(1)</script>",
    "tab\tnul",
    "caf\xc3\xa9 \xf0\x9f\x8e\xa7 \xe6\x97\xa5",
    "'});alert(1);({'",
    "%s%n%x",
};

TEST(LocalApiEscaping, EveryValueComesBackUnchangedThroughAScriptEngine)
{
    // The reply and the expected JSON grow side by side, entry by entry, and are compared as text
    // at the end, so the order of the keys counts too.
    JsonpReply reply("cb");
    std::string expected = "{";
    int i = 0;
    for (const char* value : kHostileValues) {
        std::string key = "K" + std::to_string(i++);
        std::string escaped = EscapeJsString(U(value));
        for (unsigned char c : escaped)
            ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "not printable ASCII in the escape of " << value;
        // The counter has already moved on here: K0 is written by Line with i = 1 and K1 by
        // DoubleQuotedLine with i = 2. The two forms take turns, so both kinds of string literal
        // meet awkward values.
        if (i % 2)
            reply.Line(key.c_str(), U(value), true);
        else
            reply.DoubleQuotedLine(key.c_str(), U(value), true);
        // node's JSON form of the same text, for the comparison below.
        ProgramResult json = RunProgram({UPD_NODE_PROGRAM, "-e",
                                         "process.stdout.write(JSON.stringify(require('fs').readFileSync(0,'utf8')))"},
                                        value);
        ASSERT_EQ(json.exitCode, 0) << json.err;
        // The output of node already has its quotes, so only the key gets them here.
        expected += "\"" + key + "\":" + json.out + ",";
    }
    reply.Line("Last", U("end"), false);
    expected += "\"Last\":\"end\"}";
    std::string json, error;
    ASSERT_TRUE(EvalJsonp(reply.Finish(), "cb", &json, &error)) << error;
    EXPECT_EQ(json, expected);
}

// Host facts as a machine can report them (DMI texts are free text).
class HostileHostFacts : public SystemConfig {
public:
    // Sets the facts directly. The vendor, model and system version hold quotes, backslashes and
    // line ends that would break out of a string if they were written unescaped.
    HostileHostFacts()
    {
        m_vendor = U("O'Vendor \"Inc\"");
        m_model = U("Model\\X\r\n\xe2\x80\xa8");
        m_operatingSystem = U("Linux");
        m_architecture = U("x86_64");
        m_systemVersion = U("12'});alert(1);({'");
        m_usbDriverVersion = U("0.1");
    }
    // Reports success without looking at the machine, so the texts set above stay in place.
    bool InitHWSWConfig() override { return true; }
    wxString GetBtStackType() override { return wxString(); }
    wxString** GetCommunicationClientNames(unsigned int* count) override
    {
        *count = 0;
        return nullptr;
    }
};

TEST(LocalApiEscaping, HostFactsInTheHeaderBlockAreEscaped)
{
    // Without host facts the block is empty text, which can still be put into a reply.
    EXPECT_EQ(MongooseThread::InitJsonHeader(nullptr), "");
    HostileHostFacts facts;
    JsonpReply reply("page.cb");
    // Goes in raw because the block is script text with its values already escaped; escaping it
    // again would change them.
    reply.Raw(MongooseThread::InitJsonHeader(&facts));
    reply.Line("CVExists", "true", false);
    std::string json, error;
    ASSERT_TRUE(EvalJsonp(reply.Finish(), "page.cb", &json, &error)) << error;
    EXPECT_EQ(json, "{\"CVHWConfig\":{\"CVVendor\":\"O'Vendor \\\"Inc\\\"\",\"CVModel\":\"Model\\\\X\\r\\n\xe2\x80\xa8\"},"
                    "\"CVSWConfig\":{\"CVOperatingSystem\":\"Linux\",\"CVArchitecture\":\"x86_64\","
                    "\"CVSystemVersion\":\"12'});alert(1);({'\",\"CVUSBDriverVersion\":\"0.1\"},"
                    "\"CVExists\":\"true\"}");
}

TEST(LocalApiOrigins, OnlyExactOriginsOfTheListPass)
{
    OriginAllowList list;
    ASSERT_TRUE(list.Add("https://orbita.corvane.com"));
    ASSERT_TRUE(list.Add("http://localhost:3000"));
    // An entry needs a scheme and may not have a path, not even a single slash. Both refusals are
    // checked here, so a mistyped entry is noticed when it is added.
    EXPECT_FALSE(list.Add("localhost:3000"));
    EXPECT_FALSE(list.Add("https://orbita.corvane.com/"));

    struct Case {
        const char* header;
        bool parses;
        bool allowed;
    } origins[] = {
        {"https://orbita.corvane.com", true, true},
        {"https://orbita.corvane.com:443", true, true},
        {"HTTPS://ORBITA.corvane.com", true, true},
        {"http://orbita.corvane.com", true, false},
        {"https://orbita.corvane.com:8443", true, false},
        {"https://evil.orbita.corvane.com", true, false},
        {"https://orbita.corvane.com.evil.example", true, false},
        {"https://xorbita.corvane.com", true, false},
        {"http://localhost:3000", true, true},
        {"http://localhost:3001", true, false},
        {"http://127.0.0.1:3000", true, false},
        {"https://localhost:3000", true, false},
        {"http://localhost", true, false},
        {"null", false, false},
        {"", false, false},
        {"https://orbita.corvane.com/path", false, false},
        {"xhttps://orbita.corvane.com", false, false},
        {"https://user@orbita.corvane.com", false, false},
        {"https://orbita.corvane.com:0", false, false},
        {"https://orbita.corvane.com:99999", false, false},
        {"https://orbita.corvane.com:", false, false},
        {"ftp://orbita.corvane.com", false, false},
        {" https://orbita.corvane.com", false, false},
    };
    for (const Case& c : origins) {
        WebOrigin origin;
        bool parses = ParseOrigin(c.header, &origin);
        EXPECT_EQ(parses, c.parses) << c.header;
        // The list is asked only after a successful parse, as a failed one may leave nothing
        // useful in the origin.
        EXPECT_EQ(parses && list.Allows(origin), c.allowed) << c.header;
    }

    // A Referer is a whole address, so its path, query and fragment are cut off before the list is
    // asked. User details are refused even in front of a listed host, and a listed name before the
    // @ sign does not count as the host.
    struct RefererCase {
        const char* url;
        bool allowed;
    } referers[] = {
        {"https://orbita.corvane.com/devices?id=1", true},
        {"https://orbita.corvane.com", true},
        {"https://orbita.corvane.com#top", true},
        {"https://orbita.corvane.com?x", true},
        {"http://localhost:3000/dev/page.html", true},
        {"https://orbita.corvane.com.evil.example/", false},
        {"https://evil.example/https://orbita.corvane.com/", false},
        {"https://orbita.corvane.com@evil.example/", false},
        {"https://user:pw@orbita.corvane.com/", false},
        {"https://orbita.corvane.com\\@evil.example/", false},
        {"file:///home/user/page.html", false},
        {"about:blank", false},
    };
    for (const RefererCase& c : referers) {
        WebOrigin origin;
        EXPECT_EQ(OriginOfUrl(c.url, &origin) && list.Allows(origin), c.allowed) << c.url;
    }
}

TEST(LocalApiHost, OnlyThisServersLoopbackNamesAndPort)
{
    // The port has to be there and be equal as a whole: 48082 and 480810 both fail. Other
    // spellings of a loopback address, such as the hexadecimal one or [::1], are refused as well.
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:48081", true}, {"localhost:48081", true}, {"LocalHost:48081", true},
        {"127.0.0.1", false}, {"localhost", false}, {"127.0.0.1:48082", false}, {"127.0.0.1:480810", false},
        {"evil.test:48081", false}, {"localhost.evil.test:48081", false}, {"127.0.0.2:48081", false},
        {"[::1]:48081", false}, {"0x7f000001:48081", false}, {"", false}, {":48081", false},
        {"127.0.0.1:48081:48081", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAllowedHostHeader(c.host, 48081), c.allowed) << c.host;
}

// A listening socket on the loopback address, closed with the object.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Stays 0 when any step of the set-up fails, which the tests check before they connect.
    int port = 0;
    Listener()
    {
        // The port is left at zero, so the system picks a free one; getsockname then tells which,
        // and tests running side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
};

// The system chooses the client's port when it connects, so the port can be read only after that.
int LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(LocalApiPeer, TheOwnerOfALoopbackClientSocketIsFound)
{
    Listener server;
    ASSERT_GT(server.port, 0);
    // No one calls accept: the kernel completes the connection into the listener's queue, which is
    // enough for it to have an owner.
    const int client = ConnectLoopback(server.port);
    ASSERT_GE(client, 0);
    const int clientPort = LocalPort(client);

    // A starting value that the call has to replace, so that a result of true without an owner
    // being set does not pass unnoticed.
    uid_t owner = 12345;
    // The client's end comes first and the server's second. Both ends of a loopback connection are
    // sockets of this machine, so the order decides whose owner is returned.
    EXPECT_TRUE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.1", server.port, &owner));
    EXPECT_EQ(owner, geteuid());
    // Ends that no connection has: a listener on the asked-for local end is
    // not taken for a connection, nor is anything on another address.
    EXPECT_FALSE(LoopbackPeerUid("127.0.0.1", server.port, "127.0.0.1", clientPort + 1, &owner));
    EXPECT_FALSE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.2", server.port, &owner));
    // Text that is no address gives false, like a connection that does not exist.
    EXPECT_FALSE(LoopbackPeerUid("not an address", 1, "127.0.0.1", server.port, &owner));
    // Gone (reset, so nothing of it stays): no owner.
    const linger reset = {1, 0};
    // Lingering for zero seconds makes close send a reset. After an ordinary close the client's
    // end would stay on in a closing state, because the server's end is never closed here.
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(client);
    EXPECT_FALSE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.1", server.port, &owner));
}

// A client may reach the IPv4 server through an IPv6 socket, at the
// IPv4-mapped address: it is still known, and closed it is no one's.
TEST(LocalApiPeer, AnIpv6ClientOfTheIpv4ServerIsFound)
{
    Listener server;
    ASSERT_GT(server.port, 0);
    const int client = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(server.port));
    // The IPv4-mapped form lets the IPv6 socket reach the IPv4 listener. The system then keeps the
    // client's end among its IPv6 sockets, although the server sees 127.0.0.1.
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_in6 local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const int clientPort = ntohs(local.sin6_port);

    uid_t owner = 12345;
    // Asked with the plain IPv4 addresses, as the server knows them; the lookup has to find the
    // IPv6 socket from these.
    EXPECT_TRUE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.1", server.port, &owner));
    EXPECT_EQ(owner, geteuid());
    // An ordinary close this time, without a reset. What remains of the connection while it closes
    // must not be taken for an owned socket.
    close(client);
    EXPECT_FALSE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.1", server.port, &owner));
}

TEST(LocalApiPeer, AnotherUsersSocketIsFoundAsTheirs)
{
    // Only root can take on another user's id, so without it the test is skipped and does not
    // count as failed.
    if (!ForeignClient::Possible())
        GTEST_SKIP() << "acting as another user (uid 65534) needs root";
    Listener server;
    ASSERT_GT(server.port, 0);
    ForeignClient other({"connect", std::to_string(server.port), "1", "nothing"});
    ASSERT_TRUE(other.Started());
    std::string line;
    ASSERT_TRUE(other.NextLine(std::chrono::seconds(60), &line)) << line;
    int clientPort = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "connected %d", &clientPort), 1) << line;
    // This test runs as root, whose id is 0. An owner left unset or taken from this process would
    // therefore differ from the expected one.
    uid_t owner = 0;
    EXPECT_TRUE(LoopbackPeerUid("127.0.0.1", clientPort, "127.0.0.1", server.port, &owner));
    EXPECT_EQ(owner, ForeignClient::kUid);
}

} // namespace

// What a page may hand to the backend and to the update: firmware only over
// https from the backend's or the dashboard's origin, session values that
// cannot add cookies or headers, update files by their suffixes.
TEST(LocalApiInput, FirmwareAddressesSessionValuesAndUpdateFileNames)
{
    // The backend has no port, which means 443, and the dashboard has 8443. This is why the
    // dashboard's host without a port is refused below while the backend's host with :443 passes.
    const wxString backend = "https://api.corvane.com";
    const wxString dashboard = "https://orbita.corvane.com:8443";
    struct Url {
        const char* url;
        bool allowed;
    } urls[] = {
        {"https://api.corvane.com/files/fw.dfu", true},
        {"HTTPS://API.corvane.com/fw.dfu?x=1", true},
        {"https://orbita.corvane.com:8443/fw.cvz", true},
        {"https://api.corvane.com:443/fw.dfu", true},
        {"https://orbita.corvane.com/fw.cvz", false}, // another port than the dashboard's
        {"http://api.corvane.com/fw.dfu", false},
        {"file:///home/user/fw.dfu", false},
        {"ftp://api.corvane.com/fw.dfu", false},
        {"https://api.corvane.com.evil.example/fw.dfu", false},
        {"https://user:pw@api.corvane.com/fw.dfu", false},
        {"https://api.corvane.com@evil.example/fw.dfu", false},
        {"https://api.corvane.com\\@evil.example/fw.dfu", false},
        {"https://api.corvane.com/f w.dfu", false},
        {"https://api.corvane.com/fw.dfu\n", false},
        {"//api.corvane.com/fw.dfu", false},
        {"", false},
    };
    for (const Url& u : urls)
        EXPECT_EQ(u.allowed, IsAllowedFirmwareUrl(u.url, backend, dashboard)) << u.url;
    // Even an address that matches the backend's own origin is refused when it is plain http, so a
    // match alone is not enough.
    EXPECT_FALSE(IsAllowedFirmwareUrl("http://127.0.0.1:80/fw.dfu", "http://127.0.0.1:80", wxString()));

    // An empty value is fine. Spaces, commas, semicolons, double quotes, backslashes and control
    // characters are refused, since they could end the value or start another cookie or header.
    struct Value {
        const char* value;
        bool safe;
    } values[] = {
        {"", true}, {"A1b2-._~!#$%&'()*+/:<=>?@[]^`{|}", true}, {"S1;admin=1", false}, {"a b", false},
        {"a,b", false}, {"a\"b", false}, {"a\\b", false}, {"a\r\nX-Injected: 1", false}, {"\x7f", false},
    };
    for (const Value& v : values)
        EXPECT_EQ(v.safe, IsCookieSafe(v.value)) << v.value;
    EXPECT_FALSE(IsCookieSafe(wxString::FromUTF8("caf\xc3\xa9")));
    // Every character here is acceptable by itself, so it is the length of 513 that makes the
    // value fail.
    EXPECT_FALSE(IsCookieSafe(wxString(513, 'a')));

    // Only the text of the path is judged. The suffix must be at the very end, in upper or lower
    // case, so "/p/fw.dfu.txt" fails. A file named by nothing but the suffix passes with a folder
    // in front of it, while the bare ".dfu" does not.
    struct File {
        const char* path;
        bool update;
    } files[] = {
        {"/home/u/fw.dfu", true}, {"/home/u/FW.DFU", true}, {"/p/pkg.cvz", true}, {"/p/part.xuv", true},
        {"/p/part.xuvbin", true}, {"/p/part.xuvdata", false}, {"/p/fw.dfu.txt", false}, {"/p/.dfu", true},
        {".dfu", false}, {"/p/fw", false}, {"/etc/passwd", false},
    };
    for (const File& f : files)
        EXPECT_EQ(f.update, HasUpdateFileSuffix(f.path)) << f.path;
}
