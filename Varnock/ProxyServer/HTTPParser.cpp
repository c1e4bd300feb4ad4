#include "Varnock/ProxyServer/HTTPParser.hpp"

#include <llhttp.h>

namespace quorvel {

struct HTTPParser::Impl {
    llhttp_t parser;
    Kind kind;
    Delegate& delegate;
    HTTPRequestHead request;
    HTTPResponseHead response;
    HTTPHeaders* headerTarget = nullptr; // the head's headers, then the trailers
    HTTPHeaders trailers;
    std::string fieldName, fieldValue;
    bool inValue = false;
    bool inMessage = false;
    bool stopRequested = false;
    bool responseToHEAD = false;
    // Head accounting, in wire bytes. Within one `feed`, the head's bytes so far run from
    // `spanStart` (the buffer's start, or the first data of a message begun in it) to the end
    // of the latest data callback; whatever is still head at the end of the buffer counts whole.
    bool inHead = false;
    size_t headBytes = 0; // counted in earlier buffers
    const char* spanStart = nullptr;
    size_t headerLines = 0;
    ErrorKind errorKind = ErrorKind::malformed;
    const char* limitReason = nullptr; // our own error text, when we stopped the parse
    std::string thrown;
    std::string error;

    Impl(Kind k, Delegate& d) : kind(k), delegate(d) {}

    static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }

    /// Runs a delegate call: an exception must not unwind through llhttp's C frames, so it
    /// becomes a parse error carrying its text.
    template <class Call>
    int delegateSafely(Call&& call) {
        try {
            return call();
        } catch (const std::exception& exception) {
            thrown = exception.what();
        } catch (...) {
            thrown = "未知错误";
        }
        limitReason = thrown.c_str();
        return HPE_USER;
    }

    int tooLarge(const char* reason = nullptr) {
        errorKind = ErrorKind::headTooLarge;
        // Kept here as well: llhttp replaces the reason of a failing non-data callback.
        limitReason = reason ? reason : headerTarget == &trailers ? "HTTP trailers too large" : "HTTP head too large";
        llhttp_set_error_reason(&parser, limitReason);
        return HPE_USER;
    }
    int countHead(const char* at, size_t length) {
        if (!spanStart) spanStart = at;
        return headBytes + size_t(at + length - spanStart) > maximumHeadSize ? tooLarge() : 0;
    }
    /// A head (or trailer block) ended inside the current buffer: what follows counts anew.
    void endHead() {
        inHead = false;
        headBytes = 0;
        spanStart = nullptr;
        headerLines = 0;
    }

    void finishField() {
        if (!inValue) return;
        while (!fieldValue.empty() && (fieldValue.back() == ' ' || fieldValue.back() == '\t')) fieldValue.pop_back();
        headerTarget->add(std::move(fieldName), std::move(fieldValue));
        fieldName.clear();
        fieldValue.clear();
        inValue = false;
    }

    static int onMessageBegin(llhttp_t* p) {
        auto& self = of(p);
        self.inMessage = true;
        self.endHead();
        self.inHead = true;
        self.inValue = false;
        self.fieldName.clear();
        self.fieldValue.clear();
        self.trailers = {};
        if (self.kind == Kind::request) {
            self.request = {};
            self.headerTarget = &self.request.headers;
        } else {
            self.response = {};
            self.headerTarget = &self.response.headers;
        }
        return 0;
    }
    static int onURL(llhttp_t* p, const char* at, size_t length) {
        auto& self = of(p);
        self.request.uri.append(at, length);
        return self.countHead(at, length);
    }
    static int onStatus(llhttp_t* p, const char* at, size_t length) {
        auto& self = of(p);
        self.response.reason.append(at, length);
        return self.countHead(at, length);
    }
    static int onHeaderField(llhttp_t* p, const char* at, size_t length) {
        auto& self = of(p);
        self.finishField();
        self.fieldName.append(at, length);
        return self.countHead(at, length);
    }
    static int onHeaderValue(llhttp_t* p, const char* at, size_t length) {
        auto& self = of(p);
        self.inValue = true;
        self.fieldValue.append(at, length);
        return self.countHead(at, length);
    }
    static int onHeaderFieldComplete(llhttp_t* p) {
        auto& self = of(p);
        return ++self.headerLines > maximumHeaderCount ? self.tooLarge("Too many header lines") : 0;
    }
    static int onMethodOrVersion(llhttp_t* p, const char* at, size_t length) { return of(p).countHead(at, length); }
    static int onHeaderValueComplete(llhttp_t* p) {
        auto& self = of(p);
        // llhttp takes a line that starts with ":" (even in strict mode); a field name is a
        // token of at least one character, and an empty one would be passed on as written.
        if (self.fieldName.empty()) {
            llhttp_set_error_reason(p, "Empty header name");
            return HPE_USER;
        }
        self.inValue = true; // an empty value has no data callback
        self.finishField();
        return 0;
    }
    /// The framing llhttp settled on, read from its own flags: with several Transfer-Encoding
    /// lines it goes by the last coding, which a second reading of the header text may not.
    MessageFraming framingUsed(const HTTPHeaders& headers, bool bodiless) const {
        MessageFraming framing;
        const bool hasTransferEncoding = parser.flags & F_TRANSFER_ENCODING;
        if (hasTransferEncoding) framing.otherCodings = transferCodingsBesidesChunked(headers);
        if (bodiless) return framing;
        if (parser.flags & F_CHUNKED) {
            framing.kind = BodyFraming::chunked;
        } else if (kind == Kind::response && hasTransferEncoding) {
            framing.kind = BodyFraming::closeDelimited; // a coding without chunked ends with the close
        } else if (parser.flags & F_CONTENT_LENGTH) {
            framing.kind = BodyFraming::contentLength;
            framing.length = parser.content_length;
        } else if (kind == Kind::response) {
            framing.kind = BodyFraming::closeDelimited;
        }
        return framing;
    }

    static int onHeadersComplete(llhttp_t* p) {
        auto& self = of(p);
        self.finishField();
        self.headerTarget = &self.trailers;
        // The body is not head; trailers, after the last chunk, count as a head of their own.
        self.endHead();
        if (self.kind == Kind::request) {
            self.request.method = llhttp_method_name(llhttp_method_t(llhttp_get_method(p)));
            self.request.version = {llhttp_get_http_major(p), llhttp_get_http_minor(p)};
            if ((p->flags & F_TRANSFER_ENCODING) && !self.request.version.supportsChunked()) {
                // An HTTP/1.0 recipient may not know chunked, so the length is unknowable.
                self.errorKind = ErrorKind::framingRefused;
                self.limitReason = "Transfer-Encoding in an HTTP/1.0 request";
                return HPE_USER;
            }
            // A CONNECT has no body whatever it says: its end is the head's (the tunnel follows).
            self.request.framing = self.framingUsed(self.request.headers, llhttp_get_method(p) == HTTP_CONNECT);
            return self.delegateSafely([&] {
                self.delegate.onRequestHead(std::move(self.request));
                return 0;
            });
        }
        self.response.version = {llhttp_get_http_major(p), llhttp_get_http_minor(p)};
        self.response.status = llhttp_get_status_code(p);
        const int status = self.response.status;
        const bool interim = status >= 100 && status < 200;
        const bool bodiless = interim || status == 204 || status == 304 || self.responseToHEAD;
        self.response.framing = self.framingUsed(self.response.headers, bodiless);
        return self.delegateSafely([&] {
            self.delegate.onResponseHead(std::move(self.response));
            // A response to HEAD has no body whatever its headers say; nor has a 1xx, 204 or 304
            // (RFC 9112 section 6.3), though llhttp would read one by Content-Length: a 304 naming
            // the cached length would wait for bytes that never come.
            if (self.responseToHEAD && !interim) return 1;
            return interim || status == 204 || status == 304 ? 1 : 0;
        });
    }
    static int onChunkHeader(llhttp_t* p) {
        if (p->content_length == 0) of(p).inHead = true; // the last chunk: trailers follow
        return 0;
    }
    static int onBody(llhttp_t* p, const char* at, size_t length) {
        auto& self = of(p);
        return self.delegateSafely([&] {
            self.delegate.onBody(std::string_view(at, length));
            return 0;
        });
    }
    static int onMessageComplete(llhttp_t* p) {
        auto& self = of(p);
        self.finishField();
        self.inMessage = false;
        self.endHead();
        bool goOn = false;
        if (int error = self.delegateSafely([&] {
                goOn = self.delegate.onEnd(std::move(self.trailers));
                return 0;
            }))
            return error;
        self.trailers = {};
        if (!goOn) {
            self.stopRequested = true;
            return HPE_PAUSED;
        }
        return 0;
    }

    static const llhttp_settings_t& settings() {
        static const llhttp_settings_t s = [] {
            llhttp_settings_t value;
            llhttp_settings_init(&value);
            value.on_message_begin = onMessageBegin;
            value.on_url = onURL;
            value.on_status = onStatus;
            value.on_header_field = onHeaderField;
            value.on_header_value = onHeaderValue;
            value.on_header_value_complete = onHeaderValueComplete;
            value.on_header_field_complete = onHeaderFieldComplete;
            value.on_chunk_header = onChunkHeader;
            value.on_method = onMethodOrVersion;
            value.on_version = onMethodOrVersion;
            value.on_headers_complete = onHeadersComplete;
            value.on_body = onBody;
            value.on_message_complete = onMessageComplete;
            return value;
        }();
        return s;
    }

    Result outcome(llhttp_errno_t code, const char* data, size_t size) {
        switch (code) {
        case HPE_OK:
            return {Status::needMore, size};
        case HPE_PAUSED:
        case HPE_PAUSED_UPGRADE: {
            const char* position = llhttp_get_error_pos(&parser);
            size_t consumed = (position && data) ? size_t(position - data) : size;
            return {Status::stopped, consumed};
        }
        default: {
            const char* reason = limitReason ? limitReason : llhttp_get_error_reason(&parser);
            error = reason && *reason ? reason : "Invalid HTTP message";
            error += " (";
            error += llhttp_errno_name(code);
            error += ")";
            return {Status::error, 0};
        }
        }
    }
};

HTTPParser::HTTPParser(Kind kind, Delegate& delegate) : impl_(std::make_unique<Impl>(kind, delegate)) {
    llhttp_init(&impl_->parser, kind == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE, &Impl::settings());
    impl_->parser.data = impl_.get();
}

HTTPParser::~HTTPParser() = default;

void HTTPParser::reset() {
    auto& delegate = impl_->delegate;
    const auto kind = impl_->kind;
    impl_ = std::make_unique<Impl>(kind, delegate);
    llhttp_init(&impl_->parser, kind == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE, &Impl::settings());
    impl_->parser.data = impl_.get();
}

HTTPParser::Result HTTPParser::feed(std::string_view bytes) {
    auto& impl = *impl_;
    if (impl.stopRequested) return {Status::stopped, 0};
    if (!impl.error.empty()) return {Status::error, 0};
    impl.spanStart = impl.inHead && !bytes.empty() ? bytes.data() : nullptr;
    auto code = llhttp_execute(&impl.parser, bytes.data(), bytes.size());
    if (code == HPE_PAUSED_UPGRADE) impl.stopRequested = true;
    if (code == HPE_OK && impl.inHead) {
        // Still inside a head (or a body's trailers): all of this buffer from its start counts.
        if (impl.spanStart) impl.headBytes += size_t(bytes.data() + bytes.size() - impl.spanStart);
        impl.spanStart = nullptr;
        if (impl.headBytes > maximumHeadSize) {
            impl.tooLarge();
            return impl.outcome(HPE_USER, bytes.data(), bytes.size());
        }
    }
    return impl.outcome(code, bytes.data(), bytes.size());
}

HTTPParser::Result HTTPParser::finish() {
    auto& impl = *impl_;
    if (impl.stopRequested) return {Status::stopped, 0};
    if (!impl.error.empty()) return {Status::error, 0};
    auto code = llhttp_finish(&impl.parser);
    return impl.outcome(code, nullptr, 0);
}

void HTTPParser::setResponseToHEAD(bool value) { impl_->responseToHEAD = value; }
bool HTTPParser::isInsideMessage() const { return impl_->inMessage; }
const std::string& HTTPParser::errorDescription() const { return impl_->error; }
HTTPParser::ErrorKind HTTPParser::errorKind() const { return impl_->errorKind; }

} // namespace quorvel
