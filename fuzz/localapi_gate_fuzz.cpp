// The local API's query, header and script-reply code on arbitrary input.
// The input's lines are, in order: a query string, an Origin header, a
// Referer, a Host header and a callback name. Beyond not crashing, every
// escaped value must be printable ASCII without an unescaped quote, every
// reply must open with a valid callback name, and an origin that parses
// must come back the same from its own text.
#include "localapi/LocalApiGate.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckEscaped(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        Check(c >= 0x20 && c < 0x7F);
        Check(c != '\'' && c != '"' && c != '<' && c != '>');
        if (c == '\\') {
            Check(i + 1 < text.size());
            ++i; // the escaped character
        }
    }
}

void CheckOrigin(const WebOrigin& origin)
{
    Check(origin.scheme == "http" || origin.scheme == "https");
    Check(!origin.host.empty());
    Check(origin.port >= 1 && origin.port <= 65535);
    WebOrigin again;
    Check(ParseOrigin(origin.ToString(), &again));
    Check(again == origin);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < 4) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            break;
        fields.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    fields.push_back(input.substr(std::min(start, input.size())));
    fields.resize(5);

    QueryParams params(100);
    ParseQueryString(fields[0], params);
    Check(!params.empty());
    std::string callback = CallbackNameFor(params);
    Check(IsValidCallbackName(callback));
    JsonpReply reply(callback);
    for (const auto& entry : params) {
        CheckEscaped(EscapeJsString(entry.first));
        CheckEscaped(EscapeJsString(entry.second));
        reply.Line("K", entry.second, true);
    }
    std::string text = reply.Finish();
    Check(text.compare(0, callback.size() + 3, callback + "({ ") == 0);

    OriginAllowList list;
    Check(list.Add("https://orbita.corvane.com"));
    WebOrigin origin;
    if (ParseOrigin(fields[1], &origin)) {
        CheckOrigin(origin);
        list.Allows(origin);
    }
    if (OriginOfUrl(fields[2], &origin))
        CheckOrigin(origin);
    if (IsAllowedHostHeader(fields[3], 48081))
        Check(fields[3] == "127.0.0.1:48081" || fields[3].size() == std::string("localhost:48081").size());

    JsonpReply named(fields[4]);
    std::string namedText = named.Finish();
    std::string opened = namedText.substr(0, namedText.find("({ "));
    Check(IsValidCallbackName(opened));
    Check(IsValidCallbackName(fields[4]) ? opened == fields[4] : opened == "jsonCVResp");
    return 0;
}
