#include "localapi/LocalHttpServer.h"

#include "base/CVLog.h"

#include <civetweb.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

const std::string* LocalHttpRequest::Header(const std::string& name) const
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return &header.second;
    }
    return nullptr;
}

int LocalHttpRequest::HeaderCount(const std::string& name) const
{
    int count = 0;
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            ++count;
    }
    return count;
}

LocalHttpRequest::BodyResult LocalHttpRequest::ReadBody(size_t maxBytes, std::string& body)
{
    body.clear();
    if (contentLength == 0)
        return BodyResult::Ok;
    if (contentLength > 0 && static_cast<unsigned long long>(contentLength) > maxBytes)
        return BodyResult::TooLarge;
    if (!m_connection)
        return BodyResult::Ok;
    // Without an announced length (a chunked body) read one byte past the
    // limit to tell a body of exactly the limit from a longer one.
    char buffer[4096];
    for (;;) {
        size_t room = maxBytes + 1 - body.size();
        int got = mg_read(m_connection, buffer, std::min(room, sizeof(buffer)));
        if (got < 0)
            return BodyResult::Failed;
        if (got == 0)
            break;
        body.append(buffer, static_cast<size_t>(got));
        if (body.size() > maxBytes)
            return BodyResult::TooLarge;
    }
    if (contentLength > 0 && body.size() != static_cast<size_t>(contentLength))
        return BodyResult::Failed;
    return BodyResult::Ok;
}

bool LocalHttpRequest::Write(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    if (!m_connection)
        return false;
    return mg_write(m_connection, bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
}

LocalHttpServer::LocalHttpServer(Handler handler) : m_handler(std::move(handler)) {}

LocalHttpServer::~LocalHttpServer()
{
    Stop();
}

bool LocalHttpServer::Start(const Options& options, std::string* error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_context) {
        if (error)
            *error = "the server already runs";
        return false;
    }
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mg_init_library(0); });

    const std::string ports = options.bindAddress + ":" + std::to_string(options.port);
    const std::string threads = std::to_string(std::max(1, options.requestThreads));
    const std::string backlog = std::to_string(std::max(1, options.listenBacklog));
    const std::string timeout = std::to_string(std::max(1, options.requestTimeoutMs));
    const std::string headerBytes = std::to_string(options.maxHeaderBytes);
    // No document root: whatever the handler does not answer is answered 404
    // by the library, which then serves no files, listings or scripts. The
    // library's own cross-origin answers are switched off; the handler decides.
    const char* settings[] = {
        "listening_ports", ports.c_str(),
        "num_threads", threads.c_str(),
        "listen_backlog", backlog.c_str(),
        "request_timeout_ms", timeout.c_str(),
        "max_request_size", headerBytes.c_str(),
        "enable_keep_alive", "no",
        "access_control_allow_origin", "",
        "access_control_allow_methods", "",
        "access_control_allow_headers", "",
        nullptr,
    };
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = &LocalHttpServer::OnBeginRequest;
    callbacks.log_message = &LocalHttpServer::OnLogMessage;

    mg_init_data init;
    std::memset(&init, 0, sizeof(init));
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = settings;
    mg_error_data errorData;
    std::memset(&errorData, 0, sizeof(errorData));
    char errorText[256] = "";
    errorData.text = errorText;
    errorData.text_buffer_size = sizeof(errorText);
    mg_context* context = mg_start2(&init, &errorData);
    if (!context) {
        if (error)
            *error = std::string("cannot listen on ") + ports + ": " + errorText;
        return false;
    }
    mg_server_port listening[4];
    std::memset(listening, 0, sizeof(listening));
    int count = mg_get_server_ports(context, 4, listening);
    m_port = count > 0 ? listening[0].port : 0;
    m_context = context;
    return true;
}

bool LocalHttpServer::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_context != nullptr;
}

int LocalHttpServer::Port() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_port;
}

void LocalHttpServer::Stop()
{
    mg_context* context;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        context = m_context;
        m_context = nullptr;
        m_port = 0;
    }
    // Outside the lock: request threads may ask for the port while they end.
    if (context)
        mg_stop(context);
}

int LocalHttpServer::OnBeginRequest(mg_connection* connection)
{
    const mg_request_info* info = mg_get_request_info(connection);
    auto* server = static_cast<LocalHttpServer*>(info ? info->user_data : nullptr);
    if (!server)
        return 0;
    LocalHttpRequest request(connection);
    request.method = info->request_method ? info->request_method : "";
    request.uri = info->local_uri ? info->local_uri : "";
    request.query = info->query_string ? info->query_string : "";
    request.remoteAddress = info->remote_addr;
    request.remotePort = info->remote_port;
    request.localPort = info->server_port;
    request.contentLength = info->content_length;
    for (int i = 0; i < info->num_headers && i < MG_MAX_HEADERS; ++i) {
        const mg_header& header = info->http_headers[i];
        request.headers.emplace_back(header.name ? header.name : "", header.value ? header.value : "");
    }
    server->m_handler(request);
    // Handled: the library writes nothing more and closes the connection.
    return 1;
}

int LocalHttpServer::OnLogMessage(const mg_connection*, const char* message)
{
    CV_LOG_DEBUG("local HTTP server: %s", message ? message : "");
    return 1;
}
