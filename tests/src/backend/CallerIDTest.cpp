// The caller-ID partition service against the stub backend: the whole round
// of create, download, verify and reset; every way its answers can be wrong;
// and where its tokens may go.
#include "BackendStubFixture.h"

#include "backend/CallerIDReply.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// The tests of CallerIDTest follow one pattern: the stub is told what to answer, the client runs
// an operation, and the outcome is judged by the returned bool, the error text and the requests
// the stub recorded. What is set on the stub stays in force until it is cleared or replaced, so a
// test that makes several calls has to reset it between them. A created partition comes back as a
// raw array that the caller must free. The tests of ShownUrl and ReadCallerIDReplyMember call
// those functions directly and need no stub.
const char kDevice[] = "00:1A:2B:3C:4D:5E";
const char kAuth[] = "c2Vzc2lvbi0x.tok_en~+/==";

// Returns the digest as lower-case text, two digits per byte with a leading zero kept: byte 0x0a
// gives "0a". MD5 has 16 bytes, so the result has 32 characters.
std::string Md5Hex(const std::string& bytes)
{
    // Sized for the largest digest OpenSSL can produce; EVP_Digest stores the number of bytes
    // really written in `length`, and only those are printed.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Whether `text` is `pattern`, where "*" stands for any text.
bool Matches(const std::string& text, const std::string& pattern)
{
    // Without a star the whole text must be equal. Otherwise the part before the first star is
    // fixed, and the recursion below deals with whatever follows it, further stars included.
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return text == pattern;
    // A text shorter than the fixed part also fails here, so `star` is within the text when the
    // loop starts.
    if (text.compare(0, star, pattern, 0, star) != 0)
        return false;
    const std::string rest = pattern.substr(star + 1);
    // Tries each possible end of the star's text, the empty one first. For "num 7 end" and "num *
    // end", `star` is 4 and `rest` is " end": position 4 leaves "7 end", which fails, and position
    // 5 leaves " end", which matches. The end of the text is included so that a pattern ending in
    // a star can match.
    for (size_t at = star; at <= text.size(); ++at)
        if (Matches(text.substr(at), rest))
            return true;
    return false;
}

} // namespace

class CallerIDTest : public BackendStubTest {
protected:
    // The image as a partition image is: binary, zero bytes included.
    std::string Image() const
    {
        // The image starts with a zero byte, so code that took it for a C string would see nothing
        // at all.
        std::string image(140, '\0');
        // Multiplying by 7, an odd number, makes the low byte run through all 256 values before it
        // repeats. The image is 4140 bytes long in total.
        for (size_t i = 0; i < 4000; ++i)
            image += static_cast<char>((i * 7) & 0xFF);
        return image;
    }
};

TEST_F(CallerIDTest, APartitionIsCreatedDownloadedVerifiedAndReset)
{
    const std::string image = Image();
    // The stub gets the real checksum of the image, which the verification further down depends
    // on.
    stub.SetPartition(image, Md5Hex(image));

    unsigned char* data = nullptr;
    size_t length = 0;
    wxString error;
    ASSERT_TRUE(client->CreateCallerIDPartition(kAuth, kDevice, data, length, &error)) << error;
    // Takes over the buffer before the next ASSERT, which would leave the test on failure and leak
    // it. The array form is needed because the buffer must be released with delete[].
    std::unique_ptr<unsigned char[]> owned(data);
    // Built from pointer and length, as the zero bytes in the image would end a plain C string
    // early.
    ASSERT_EQ(std::string(reinterpret_cast<char*>(data), length), image);
    EXPECT_EQ(error, "");

    // The image went from the second host with both tokens and the octet-stream Accept.
    auto requests = stub.Requests();
    // Fixes the order as well as the number of requests. It has to be an ASSERT, because the lines
    // below index the second request.
    ASSERT_EQ(stub.RequestNames(), (std::vector<std::string>{"caller_id/create_partition", "files/p.xuvbin"}));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].Header("Accept"), "application/octet-stream");
    EXPECT_EQ(requests[1].Header("x-ocv-api-token"), StubBackend::kApiToken);
    EXPECT_EQ(requests[1].Header("x-ocv-auth-token"), kAuth);

    // The checksum read back from the device after writing the image.
    const std::string readBack = Md5Hex(std::string(reinterpret_cast<char*>(data), length));
    EXPECT_TRUE(client->VerifyCallerIDPartition(kAuth, kDevice, readBack.c_str(), &error)) << error;
    EXPECT_TRUE(client->ResetCallerID(kAuth, kDevice, &error)) << error;
    EXPECT_EQ(error, "");

    // A checksum the service does not know is refused, and that is all that happens.
    stub.ClearRequests();
    // One byte more gives another checksum of the right form, so the refusal is about its value
    // and not about its length or characters.
    const std::string other = Md5Hex(image + "x");
    EXPECT_FALSE(client->VerifyCallerIDPartition(kAuth, kDevice, other.c_str(), &error));
    EXPECT_EQ(error, "md5sum does not match");
    EXPECT_EQ(stub.RequestNames(), (std::vector<std::string>{"caller_id/verify_partition"}));
}

// Each way an answer of the service can be wrong: the operation fails with
// its own text, hands nothing out, throws nothing, and downloads only when
// the reply named an image.
TEST_F(CallerIDTest, WrongAnswersFailWithTheirOwnText)
{
    using F = StubBackend::Fault;
    // These names serve twice: they tell the stub which request to spoil, and they tell the loop
    // below which client operation to call.
    const std::string create = "caller_id/create_partition", verify = "caller_id/verify_partition",
                      reset = "caller_id/reset", image = "files/p.xuvbin";
    // The error texts quote the complete URL, which depends on where the stub is listening, so the
    // expected texts are put together at run time.
    const std::string createUrl = Url("/ocv/api/caller_id/create_partition"), imageUrl = Url("/files/p.xuvbin");
    // A hundred thousand open brackets: a parser that recursed without a limit could exhaust the
    // stack before it noticed that the text never closes.
    const std::string deep = "{\"xuvbin\":" + std::string(100000, '[');
    const struct {
        const char* name;
        std::string request;
        // A row uses either a fault or a status with a body, never both.
        F fault;
        int status; // with `body`: the answer in place of the canned one
        std::string body;
        bool ok;
        // Whether the image file is requested. It is also true where the download itself fails,
        // since the attempt still reaches the stub.
        bool download;
        std::string error; // "*" stands for any text
    } cases[] = {
        {"created with 201", create, F::Status201, 0, "", true, true, ""},
        {"no location", create, F::None, 200, "{\"xuvbin\":\"\"}", false, false,
         "Unable to retrieve partition location to download"},
        {"location missing", create, F::None, 200, "{\"xuvbin_url\":\"x\"}", false, false, "json xuvbin not found"},
        {"an array", create, F::None, 200, "[{\"xuvbin\":\"x\"}]", false, false, "json xuvbin not found"},
        {"empty body", create, F::EmptyBody, 0, "", false, false, "no response from backend"},
        {"not JSON", create, F::NotJson, 0, "", false, false,
         "caller_id/create_partition: the reply is not JSON (line 1: *)"},
        {"truncated", create, F::Truncated, 0, "", false, false,
         "caller_id/create_partition: the reply is not JSON (line 1: *)"},
        {"nested without end", create, F::None, 200, deep, false, false,
         "caller_id/create_partition: the reply is not JSON (nested too deeply)"},
        {"HTML 500", create, F::Html500, 0, "", false, false,
         "Backend::DoUrl OK, url = " + createUrl + ", num tries = 1, http response = 500DoURL failed"},
        {"connection reset", create, F::Reset, 0, "", false, false,
         "Backend::DoUrl failed, url = " + createUrl + ", num tries = 1, curl code = *DoURL failed"},
        {"image missing", image, F::NotFound, 0, "", false, true,
         "Backend::DoUrl OK, url = " + imageUrl + ", num tries = 1, http response = 404, start = *Download xuvbin failed"},
        {"image cut short", image, F::CutTransfer, 0, "", false, true,
         "Backend::DoUrl failed, url = " + imageUrl + ", num tries = 1, curl code = *Download xuvbin failed"},
        {"confirmed as text", verify, F::None, 200, "{\"md5sum_match\":\"true\"}", true, false, ""},
        {"confirmed in capitals", verify, F::None, 200, "{\"md5sum_match\":\"TRUE\"}", false, false,
         "md5sum does not match"},
        {"confirmed as a number", verify, F::None, 200, "{\"md5sum_match\":1}", false, false,
         "md5sum does not match"},
        {"answer nested", verify, F::None, 200, "{\"result\":{\"md5sum_match\":true}}", false, false,
         "json md5sum_match not found"},
        {"no answer to verify", verify, F::EmptyBody, 0, "", false, false, "cannot verify md5sum"},
        {"verify not JSON", verify, F::NotJson, 0, "", false, false,
         "caller_id/verify_partition: the reply is not JSON (*)"},
        {"another device reset", reset, F::None, 200, "{\"device_id\":\"00:1A:2B:3C:4D:5F\"}", false, false,
         "unable to reset for this device"},
        {"reset in lower case", reset, F::None, 200, "{\"device_id\":\"00:1a:2b:3c:4d:5e\"}", false, false,
         "unable to reset for this device"},
        {"reset names no device", reset, F::None, 200, "{\"ok\":true}", false, false, "json device_id not found"},
        {"reset answered 404", reset, F::NotFound, 0, "", false, false,
         "Backend::DoUrl OK, url = " + Url("/ocv/api/caller_id/reset") + ", num tries = 1, http response = 404"
         "DoURL failed"},
    };
    // An arbitrary value of the right form, not the MD5 of Image(). The verify rows set their own
    // answers, and a created image is compared byte by byte, so no row needs a matching checksum.
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    stub.SetPartition(Image(), md5);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one stub. A fault or answer left from the row before would change this
        // one, and old requests would spoil the download count.
        stub.ClearFaults();
        stub.ClearAnswers();
        stub.ClearRequests();
        if (c.fault != F::None)
            stub.SetFault(c.request, c.fault);
        if (c.status)
            stub.SetAnswer(c.request, c.status, c.body);

        wxString error;
        bool ok;
        // Rows that spoil the image file end up in the last branch, because the download is part
        // of creating a partition.
        if (c.request == verify) {
            ok = client->VerifyCallerIDPartition(kAuth, kDevice, md5.c_str(), &error);
        } else if (c.request == reset) {
            ok = client->ResetCallerID(kAuth, kDevice, &error);
        } else {
            unsigned char* data = nullptr;
            // A marker value: a failed call must leave `length` as it was, so 99 has to be still
            // there afterwards.
            size_t length = 99;
            ok = client->CreateCallerIDPartition(kAuth, kDevice, data, length, &error);
            // Frees the image of a successful row; on failure the pointer is expected to be null,
            // and nothing is deleted.
            std::unique_ptr<unsigned char[]> owned(data);
            if (ok) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), Image());
            } else {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(length, 99u);
            }
        }
        EXPECT_EQ(ok, c.ok);
        // Where a transfer fails, the operation's own text follows the transfer's text with
        // nothing between them, hence expectations such as "http response = 500DoURL failed".
        EXPECT_TRUE(Matches(error.ToStdString(), c.error)) << error << "\n  wanted " << c.error;
        const auto names = stub.RequestNames();
        // Exactly one request is expected where a download is due, so a second attempt after a 404
        // or a cut transfer would fail the row.
        EXPECT_EQ(std::count(names.begin(), names.end(), image), c.download ? 1 : 0);
    }
}

// The tokens travel only to the second host itself: not to a host the
// create reply names, and not along a redirect.
TEST_F(CallerIDTest, TokensGoOnlyToTheSecondHost)
{
    StubHttpServer elsewhere; // another origin: another port
    // The other server can answer properly, so a request that wrongly reached it would succeed and
    // be counted rather than fail by chance.
    elsewhere.SetReply("/p.xuvbin", StubReply::Status(200, Image()));
    elsewhere.SetReply("/any", StubReply::Status(200, "{\"xuvbin\":\"x\"}"));
    // From here on the create reply names a file on the other server instead of one on the stub.
    stub.SetPartitionLocation(elsewhere.BaseUrl() + "/p.xuvbin");

    unsigned char* data = nullptr;
    size_t length = 0;
    wxString error;
    ASSERT_TRUE(client->CreateCallerIDPartition(kAuth, kDevice, data, length, &error)) << error;
    delete[] data;
    // An ASSERT, since the next line takes the first request without looking.
    ASSERT_EQ(elsewhere.RequestCount(), 1u);
    const StubRequest download = elsewhere.Requests()[0];
    // The Accept header still travels to the foreign host; it is only the two tokens that are held
    // back.
    EXPECT_EQ(download.Header("Accept"), "application/octet-stream");
    EXPECT_FALSE(download.HasHeader("x-ocv-api-token"));
    EXPECT_FALSE(download.HasHeader("x-ocv-auth-token"));

    // The service or its own image redirecting elsewhere: not followed.
    elsewhere.ClearRequests();
    stub.Server().SetReply("/files/moved.xuvbin", StubReply::Redirect(302, elsewhere.BaseUrl() + "/p.xuvbin"));
    // The location is on the second host itself, so this download is one that may carry the
    // tokens. Following its redirect could take them to the other server.
    stub.SetPartitionLocation(Url("/files/moved.xuvbin"));
    error.clear();
    // The pointer still holds the address of the buffer deleted above; clearing it lets the check
    // after the call show that a failure hands out nothing.
    data = nullptr;
    EXPECT_FALSE(client->CreateCallerIDPartition(kAuth, kDevice, data, length, &error));
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(error.Find("http response = 302"), wxNOT_FOUND) << error;
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // would deliver the whole reset request to the other server.
    stub.Server().SetHandler("/ocv/api/caller_id/reset",
                             [&](const StubRequest&) { return StubReply::Redirect(307, elsewhere.BaseUrl() + "/any"); });
    error.clear();
    EXPECT_FALSE(client->ResetCallerID(kAuth, kDevice, &error));
    EXPECT_TRUE(Matches(error.ToStdString(), "*http response = 307DoURL failed")) << error;
    // Covers both redirects, the 302 of the download and the 307 of the reset, as the requests
    // were cleared before the first.
    EXPECT_EQ(elsewhere.RequestCount(), 0u);

    // No token ever shows in an error text, nor a query that may carry one.
    EXPECT_EQ(error.Find(StubBackend::kApiToken), wxNOT_FOUND);
    EXPECT_EQ(error.Find(kAuth), wxNOT_FOUND);
    // The other server has no reply for this path and answers 404. The expected text keeps host
    // and path, but shows one marker in place of both the query and the fragment.
    stub.SetPartitionLocation(elsewhere.BaseUrl() + "/gone.xuvbin?sig=S3CRET&exp=1#part");
    error.clear();
    EXPECT_FALSE(client->CreateCallerIDPartition(kAuth, kDevice, data, length, &error));
    EXPECT_TRUE(Matches(error.ToStdString(), "Backend::DoUrl OK, url = " + elsewhere.BaseUrl() +
                                                 "/gone.xuvbin?[redacted], num tries = 1, http response = 404, "
                                                 "start = *Download xuvbin failed"))
        << error;
}

// Everything from the first "?" or "#" on becomes "?[redacted]", so a bare fragment gets a
// question mark too. User info is dropped only in front of the host: an "@" in the path stays, and
// text that is no URL comes back unchanged.
TEST(ShownUrlTest, ErrorTextsShowUrlsWithoutUserInfoQueryOrFragment)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:p@h.test/x?y=1", "https://h.test/x?[redacted]"},
        {"https://h.test/cv2/api/Update?do=device&session=S", "https://h.test/cv2/api/Update?[redacted]"},
        {"https://h.test/p#frag", "https://h.test/p?[redacted]"},
        {"http://u@h.test", "http://h.test"},
        {"https://h.test/a@b", "https://h.test/a@b"},
        {"no url", "no url"},
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(Backend::ShownUrl(in), out) << in;
}

// Values that would break out of their header, and a missing API token,
// stop a request before anything is sent.
TEST_F(CallerIDTest, RequestsThatCannotBeMadeSafelyAreNotMade)
{
    const struct {
        const char* name;
        // May be null, which must be refused with the same text as a token with bad characters.
        const char* auth;
        bool removeApiToken;
        const char* error;
    } cases[] = {
        {"line break in the auth token", "abc\r\nX-Injected: 1", false,
         "caller_id/reset: the auth token holds characters a token cannot have"},
        {"cookie syntax in the auth token", "abc; admin=1", false,
         "caller_id/reset: the auth token holds characters a token cannot have"},
        {"no auth token at all", nullptr, false,
         "caller_id/reset: the auth token holds characters a token cannot have"},
        {"no API token installed", kAuth, true,
         "caller_id/reset: the installation has no API token for the caller-ID service"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last row does this, because the file stays away for the calls that follow; a
        // row after it would fail for want of an API token instead of for its own reason.
        if (c.removeApiToken)
            std::remove((home.Path() + "/caller-id-api-token").c_str());
        wxString error;
        EXPECT_FALSE(client->ResetCallerID(c.auth, kDevice, &error));
        EXPECT_EQ(error, c.error);
    }
    // A token file of the wrong length is no token either.
    WriteFile(home.Path() + "/caller-id-api-token", "short\n");
    // A null error pointer is allowed: the call still fails, just without a text.
    EXPECT_FALSE(client->ResetCallerID(kAuth, kDevice, nullptr));
    // Counts over all the rows and the short token file together, so none of these calls got as
    // far as the network.
    EXPECT_EQ(stub.RequestCount(), 0u);

    // The device id and the checksum are quoted as JSON strings, whatever they hold.
    StubBackend::InstallApiToken(home.Path());
    // The result is ignored, since only the body that was sent matters here.
    client->VerifyCallerIDPartition(kAuth, "a\"b\\c\n", "x\"}", nullptr);
    ASSERT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(stub.Requests()[0].body, "{\"device_id\":\"a\\\"b\\\\c\\u000a\", \"md5sum\":\"x\\\"}\"}");
}

// The value is written only when the member is found and the entire body is valid JSON. Strings
// are unescaped, while numbers and true keep their spelling, so 12.50 does not turn into 12.5.
// Nesting of 65 arrays is refused, but brackets inside a string do not count as nesting.
TEST(CallerIDReplyTest, ABodyThatIsNotJsonLeavesTheValueAsItWas)
{
    const struct {
        std::string body;
        CallerIDReplyMember result;
        std::string value;
    } cases[] = {
        {"{\"xuvbin\": \"http://h/p\", \"n\": 2}", CallerIDReplyMember::Found, "http://h/p"},
        {"{\"xuvbin\": true}", CallerIDReplyMember::Found, "true"},
        {"{\"xuvbin\": 12.50}", CallerIDReplyMember::Found, "12.50"},
        {"{\"xuvbin\": \"a\\u0000b\"}", CallerIDReplyMember::Found, std::string("a\0b", 3)},
        {"{\"other\": 1}", CallerIDReplyMember::Missing, "kept"},
        {"{\"xuvbin\": 1} trailing", CallerIDReplyMember::NotJson, "kept"},
        {"{\"xuvbin\": \"unterminated", CallerIDReplyMember::NotJson, "kept"},
        {std::string(65, '[') + std::string(65, ']'), CallerIDReplyMember::NotJson, "kept"},
        {"{\"a\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}", CallerIDReplyMember::Missing,
         "kept"},
        {std::string("{\"xuvbin\":\"x\"}\0{", 16), CallerIDReplyMember::NotJson, "kept"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Not a value found in any body, so it shows whether the function touched its output.
        std::string value = "kept";
        // The length is passed along, so a zero byte does not end the body: in the last row the
        // object is complete after 14 bytes, and the zero byte and brace behind it make the 16
        // bytes invalid.
        EXPECT_EQ(ReadCallerIDReplyMember(c.body.data(), c.body.size(), "xuvbin", &value, nullptr), c.result);
        EXPECT_EQ(value, c.value);
    }
}
