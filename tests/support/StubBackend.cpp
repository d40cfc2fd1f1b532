/*
 * Turns each HTTP request into a short name and answers by that name with fixed XML, JSON or file
 * bytes, or with a failure chosen by the test. The constructor routes a fixed list of paths to
 * Answer, which looks up faults, replacement answers and hold points under the name, counts the
 * arrival, and then shapes the reply. Canned and CallerId build the default replies. Answer runs
 * on the server's connection threads while the test calls the setters, so both sides take m_mutex
 * for the state they share.
 */
#include "StubBackend.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

const char* const StubBackend::kApiToken = "Tk0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

// The server matches paths without their query, so "/cv2/api/Update" covers every "do" action. A
// path outside this list does not reach Answer, so faults, holds and arrival counts set here have
// no effect on it.
const char* const kPaths[] = {
    "/cv2/api/Cfg", "/cv2/api/Update", "/cv2/api/Device", "/cv2/api/Store",
    "/ocv/api/caller_id/create_partition", "/ocv/api/caller_id/verify_partition", "/ocv/api/caller_id/reset",
    "/files/p.xuvbin", "/files/upd.zip", "/files/elsewhere", "/ping",
};

std::string FieldValue(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name)
{
    // The first field of that name wins, and a missing field looks the same as an empty one.
    for (auto& f : fields)
        if (f.first == name)
            return f.second;
    return std::string();
}

// The string value of a member of a flat JSON object as the client writes it.
std::string JsonMember(const std::string& json, const std::string& name)
{
    size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos)
        return std::string();
    // Adding the name's length plus 3 steps over its two quotes and the colon. In
    // {"device_id":"X1"} the match is at 1, so the search starts at 1 + 9 + 3 = 13, the opening
    // quote of the value; the closing one is at 16 and the result is X1.
    at = json.find('"', at + name.size() + 3);
    size_t end = at == std::string::npos ? at : json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

StubReply Body(int status, std::string body, const char* type)
{
    StubReply r = StubReply::Status(status, std::move(body));
    r.headers.emplace_back("Content-Type", type);
    return r;
}

} // namespace

StubBackend::StubBackend(const StubTls* tls) : m_server("127.0.0.1", tls)
{
    // The handlers keep a pointer to this object, which its mutex already makes impossible to copy
    // or move.
    for (const char* path : kPaths)
        m_server.SetHandler(path, [this](const StubRequest& r) { return Answer(r); });
    // The default image is 6 + 200 = 206 bytes. The checksum below is not computed from it; it is
    // only the text that a verify request has to send.
    m_image = std::string("XUVBIN") + std::string(200, '\x5A');
    m_md5 = "0123456789abcdef0123456789abcdef";
}

void StubBackend::SetFault(const std::string& request, Fault fault, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier fault for the same request together with what was left of its count.
    m_faults[request] = {fault, times};
}

void StubBackend::SetHoldAt(const std::string& request, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdAt[request] = bytes;
}

bool StubBackend::WaitForRequest(const std::string& request, size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait, so earlier arrivals count too. ClearRequests
    // empties the server's record but leaves these counts alone.
    return m_arrival.wait_for(lock, limit, [&] {
        auto a = m_arrived.find(request);
        return a != m_arrived.end() && a->second >= count;
    });
}

void StubBackend::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Hold points are kept in a separate map and stay in force.
    m_faults.clear();
}

void StubBackend::SetAnswer(const std::string& request, int status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[request] = {status, body};
}

void StubBackend::ClearAnswers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.clear();
}

void StubBackend::SetBadSession(bool bad)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_badSession = bad;
}

void StubBackend::SetPartition(const std::string& image, const std::string& md5)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = image;
    m_md5 = md5;
}

void StubBackend::SetPartitionLocation(const std::string& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_location = url;
}

std::vector<std::string> StubBackend::RequestNames() const
{
    std::vector<std::string> names;
    for (auto& r : Requests())
        names.push_back(RequestName(r));
    return names;
}

bool StubBackend::AnyFileFetched() const
{
    for (const std::string& name : RequestNames())
        if (name.rfind("files/", 0) == 0)
            return true;
    return false;
}

std::string StubBackend::RequestName(const StubRequest& request)
{
    const std::string& path = request.path;
    const std::string api = "/cv2/api/", callerId = "/ocv/api/", files = "/files/";
    if (path.compare(0, api.size(), api) == 0) {
        std::string name = path.substr(api.size());
        // The action comes from the query alone, not from a form body: "/cv2/api/Update" with
        // "do=dashboard" becomes "Update:dashboard", and "/cv2/api/Cfg" without an action stays
        // "Cfg".
        std::string action = FieldValue(Fields(request.query), "do");
        return action.empty() ? name : name + ":" + action;
    }
    if (path.compare(0, callerId.size(), callerId) == 0)
        return path.substr(callerId.size());
    if (path.compare(0, files.size(), files) == 0)
        return "files/" + path.substr(files.size());
    // "/ping" becomes "ping". The empty path is handled apart because substr(1) would throw on it.
    return path.empty() ? path : path.substr(1);
}

std::vector<std::pair<std::string, std::string>> StubBackend::Fields(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t pos = 0;
    // Since pos may equal the size, a trailing "&" yields one last empty field: "a=1&" gives ("a",
    // "1") and ("", ""). Empty text gives no fields at all.
    while (pos <= text.size() && !text.empty()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(pos, end - pos);
        size_t eq = pair.find('=');
        // Only the first "=" splits, so "a=b=c" has the value "b=c".
        if (eq == std::string::npos)
            fields.emplace_back(pair, std::string());
        else
            fields.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        pos = end + 1;
    }
    return fields;
}

std::string StubBackend::Decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present: "%41" becomes "A", while "%4" or "%zz" is copied as it
        // stands. The casts matter because isxdigit is undefined for negative char values.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

void StubBackend::InstallApiToken(const std::string& certDir)
{
    std::ofstream out(certDir + "/caller-id-api-token");
    out << kApiToken << "\n";
    // A file that could not be opened leaves the stream failed, so this one check after the write
    // covers that case as well.
    if (!out)
        throw std::runtime_error("cannot write the API token into " + certDir);
}

std::string StubBackend::SettingsElement()
{
    return "<CVSettings version=\"2\"><FriendlyName>Kitchen &amp; Car</FriendlyName>"
           "<Setting name=\"a2dp\">true</Setting></CVSettings>";
}

std::string StubBackend::PhoneBookElement()
{
    return "<PhoneBook><Contact name=\"Ann\" number=\"+4412345\" /></PhoneBook>";
}

std::string StubBackend::Ok(const std::string& inner) const
{
    // The response element stays OK even for a bad session, so a client notices the error only by
    // reading ErrorReason.
    std::string reason = m_badSession ? "<ErrorReason>Invalid Session</ErrorReason>" : "";
    return "<CVRPC>" + reason + "<response>OK</response>" + inner + "</CVRPC>";
}

StubReply StubBackend::Answer(const StubRequest& request)
{
    const std::string name = RequestName(request);
    std::unique_lock<std::mutex> lock(m_mutex);
    Fault fault = Fault::None;
    auto f = m_faults.find(name);
    // A negative count is not lowered and lasts until cleared. A count of 2 goes to 1 and then 0,
    // after which the entry remains but the third answer is normal.
    if (f != m_faults.end() && f->second.second != 0) {
        fault = f->second.first;
        if (f->second.second > 0)
            --f->second.second;
    }
    StubReply canned;
    auto a = m_answers.find(name);
    // A replacement answer still passes through the hold and fault steps below.
    if (a != m_answers.end())
        canned = Body(a->second.first, a->second.second, "application/xml");
    else
        canned = Canned(name, request);
    auto hold = m_holdAt.find(name);
    // Truncated, CutTransfer and Status201 reuse this reply and keep its hold point; the faults
    // that build a new reply drop it.
    if (hold != m_holdAt.end())
        canned.holdAt = hold->second;
    // Counted before anything is sent, so a waiting test can wake while the client is still
    // without its answer.
    ++m_arrived[name];
    m_arrival.notify_all();
    lock.unlock();

    switch (fault) {
    case Fault::None:
        return canned;
    case Fault::Status417:
        // The body is a valid OK answer, so a client that parsed it despite the status would take
        // the request for a success.
        return Body(417, Ok(), "application/xml");
    case Fault::Html500:
        return Body(500, "<html><head><title>Error</title></head><body><h1>Internal Server Error</h1><br></body>"
                         "</html>",
                    "text/html");
    case Fault::ForeignXml500:
        return Body(500, "<html><body><h1>Internal Server Error</h1></body></html>", "text/html");
    case Fault::EmptyBody:
        return Body(200, "", "application/xml");
    case Fault::NotJson:
        return Body(200, "Service temporarily unavailable {", "text/plain");
    case Fault::Truncated:
        // The server derives Content-Length from the shortened body: the 206-byte image arrives as
        // a consistent 103-byte transfer.
        canned.body.resize(canned.body.size() / 2);
        return canned;
    case Fault::CutTransfer: {
        // The size is taken before the cut. With the server's own Content-Length suppressed, the
        // default image is announced as 206 bytes but the connection ends after 103.
        const size_t whole = canned.body.size();
        canned.body.resize(whole / 2);
        canned.omitContentLength = true;
        canned.headers.emplace_back("Content-Length", std::to_string(whole));
        return canned;
    }
    case Fault::Reset:
        return StubReply::Reset();
    case Fault::NotFound:
        return Body(404, "not found", "text/plain");
    case Fault::Redirect:
        return StubReply::Redirect(302, BaseUrl() + "/files/elsewhere");
    case Fault::Status201:
        canned.status = 201;
        return canned;
    }
    // Every enumerator returns above; this covers a value outside the enumeration.
    return canned;
}

StubReply StubBackend::Canned(const std::string& name, const StubRequest& request)
{
    // Answer calls this with m_mutex held, so neither this method nor CallerId may lock it again.
    const std::string base = BaseUrl();
    if (name == "Cfg")
        return Body(200,
                    "<CVRPC><dashboard_update_check_freq>7</dashboard_update_check_freq>"
                    "<firmware_update_check_freq>0.5</firmware_update_check_freq></CVRPC>",
                    "application/xml");
    if (name == "Update:getDashboardId")
        return Body(200, Ok("<id>D1</id>"), "application/xml");
    if (name == "Update:dashboard")
        return Body(200,
                    "<CVRPC><response>UPDATE</response><message>A new updater is ready</message>"
                    "<dashboard_app_version>2.0.1</dashboard_app_version>"
                    "<dashboard_release_date>2015-06-01</dashboard_release_date>"
                    "<dashboard_location_url>" + base + "/files/upd.zip</dashboard_location_url></CVRPC>",
                    "application/xml");
    if (name == "Update:device")
        return Body(200,
                    "<CVRPC><response>UPDATE</response><message>Better calls</message>"
                    "<firmware_version>8201 8002 19A6 0013 1313 0000</firmware_version>"
                    "<firmware_release_date>2015-05-20</firmware_release_date>"
                    "<firmware_location_url>" + base + "/files/fw.dfu</firmware_location_url></CVRPC>",
                    "application/xml");
    if (name == "Store:appList")
        return Body(200,
                    Ok("<app><title>Stable</title><description>For everyone</description>"
                       "<location>" + base + "/files/a.dfu</location></app>"
                       "<app><title>Beta</title><description>Try it</description>"
                       "<location>" + base + "/files/b.dfu</location></app>"),
                    "application/xml");
    if (name == "Device:sync" || name == "Device:getPrefs")
        return Body(200, Ok(SettingsElement() + "<timestamp>T1</timestamp>"), "application/xml");
    if (name == "Device:getAppSettings")
        return Body(200, Ok(PhoneBookElement() + "<timestamp>T2</timestamp>"), "application/xml");
    // Must follow the specific names above, or it would swallow them. It gives actions such as
    // "Update:dashboardConfirmation" a plain OK; a bare "Update" without an action falls through
    // to the 404.
    if (name.compare(0, 7, "Update:") == 0 || name.compare(0, 7, "Device:") == 0)
        return Body(200, Ok(), "application/xml");
    if (name.compare(0, 10, "caller_id/") == 0)
        return CallerId(name, request);
    if (name == "files/p.xuvbin") {
        // The service hands the image only to its own client.
        if (request.Header("x-ocv-api-token") != kApiToken || request.Header("x-ocv-auth-token").empty() ||
            request.Header("Accept") != "application/octet-stream")
            return Body(403, "forbidden", "text/plain");
        return Body(200, m_image, "application/octet-stream");
    }
    if (name == "files/upd.zip" || name == "files/elsewhere")
        return Body(200, "PK", "application/octet-stream");
    if (name == "ping")
        return Body(200, "", "text/plain");
    return Body(404, "not found", "text/plain");
}

StubReply StubBackend::CallerId(const std::string& name, const StubRequest& request)
{
    // Checked before the name, so a GET is refused with 401 even when it carries the right token.
    if (request.method != "POST" || request.Header("x-ocv-api-token") != kApiToken)
        return Body(401, "{\"error\":\"unauthorized\"}", "application/json");
    const std::string device = JsonMember(request.body, "device_id");
    if (name == "caller_id/create_partition") {
        const std::string location = m_location.empty() ? BaseUrl() + "/files/p.xuvbin" : m_location;
        return Body(200, "{\"xuvbin\":\"" + location + "\",\"device_id\":\"" + device + "\"}", "application/json");
    }
    if (name == "caller_id/verify_partition") {
        // A plain text comparison, so the case of the hex digits counts. A mismatch is still sent
        // with status 200, and the client has to read md5sum_match.
        const bool match = JsonMember(request.body, "md5sum") == m_md5;
        return Body(200, std::string("{\"device_id\":\"") + device + "\",\"md5sum_match\": " +
                             (match ? "true" : "false") + "}",
                    "application/json");
    }
    if (name == "caller_id/reset")
        return Body(200, "{\"device_id\":\"" + device + "\",\"reset\":true}", "application/json");
    return Body(404, "{}", "application/json");
}
