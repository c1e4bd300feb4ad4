/*
 * Serves the device set-up page and the root certificate downloads. `requestedPath` decides
 * whether a request head asks for the page and which path it names. `answer` turns that path into
 * a status, content type and body, and `send` writes the result on the client connection once the
 * request body has been read, filling the exchange record when there is one. The root certificate
 * is read from the authority's file on every answer and written again from its parsed form. The
 * DER download and the fingerprint are both derived from that rewritten PEM.
 */
#include "Varnock/ProxyServer/DeviceSetupPage.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ExchangeCapture.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel::DeviceSetupPage {

namespace {

/// The root file is ours and small; anything larger is not a certificate.
constexpr std::uintmax_t maximumCertificateFile = 64 * 1024;

using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses the first PEM certificate in `pem` through a read-only memory BIO over the string's
// bytes, which must outlive the BIO, as they do here. Throws std::runtime_error when the BIO
// cannot be made or no certificate parses; the result owns the X509 and frees it with X509_free.
X509Pointer readCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (!bio) throw std::runtime_error("无法读取根证书");
    X509Pointer certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) throw std::runtime_error("根证书文件不是有效的 PEM 证书");
    return certificate;
}

// Cuts the target at the first '?' or '#': "/quorvel-root.pem?x=1" gives "/quorvel-root.pem". With
// neither present, find_first_of returns npos and the whole target is kept.
std::string pathOf(std::string_view target) {
    const auto end = target.find_first_of("?#");
    return std::string(target.substr(0, end));
}

// The fingerprint goes into the HTML without escaping, which holds only because sha256Fingerprint
// yields hex digits and colons. The download links are root-relative, so they resolve both on the
// device listener and under the set-up host name.
std::string page(const std::string& fingerprint) {
    std::ostringstream html;
    html << R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvel 设备调试</title>
<style>body{font-family:system-ui,sans-serif;max-width:40em;margin:1.5em auto;padding:0 1em;line-height:1.5}
a.button{display:inline-block;margin:.3em 0;padding:.6em 1em;border-radius:.5em;background:#2563eb;color:#fff;text-decoration:none}
code{word-break:break-all;font-size:.9em}</style></head>
<body>
<h1>Quorvel 设备调试</h1>
<p>安装并信任 Quorvel 的根证书后，这台设备的 HTTPS 请求可以被 Quorvel 解密查看并套用规则。只在你自己的调试设备上安装。</p>
<p><a class="button" href=")"
         << crtPath << R"(">下载根证书（.crt）</a><br>
<a class="button" href=")"
         << pemPath << R"(">下载根证书（.pem）</a></p>
<p>SHA-256 指纹：<br><code>)"
         << fingerprint << R"(</code></p>
<h2>Android</h2>
<ol><li>下载 .crt 文件。</li><li>设置 → 安全 → 加密与凭据 → 安装证书 → CA 证书，选择下载的文件。</li>
<li>浏览器会信任它；App 只有在其网络安全配置信任用户证书时才会信任。</li></ol>
<h2>iOS / iPadOS</h2>
<ol><li>用 Safari 下载 .crt 文件，允许下载描述文件。</li><li>设置 → 通用 → VPN 与设备管理，安装该描述文件。</li>
<li>设置 → 通用 → 关于本机 → 证书信任设置，打开 Quorvel 根证书的完全信任。</li></ol>
<h2>桌面浏览器</h2>
<ol><li>下载 .pem 或 .crt 文件。</li><li>Firefox：设置 → 隐私与安全 → 证书 → 查看证书 → 证书颁发机构 → 导入，勾选“信任由此证书颁发机构来标识网站”。</li>
<li>Chrome / Edge：设置 → 隐私和安全 → 安全 → 管理证书，导入到“受信任的根证书颁发机构”。</li></ol>
<p>核对上面的指纹与 Quorvel 面板中显示的一致。调试结束后在设备上删除该证书，并关闭 Wi-Fi 代理。</p>
</body></html>
)";
    return html.str();
}

} // namespace

// Three cases lead to a path: any origin-form target on the device listener, an origin-form target
// elsewhere whose Host header names `hostName`, or an absolute-form http target naming it.
// Everything else gives nullopt.
std::optional<std::string> requestedPath(const HTTPRequestHead& head, bool onDeviceListener) {
    if (head.uri.starts_with("/")) {
        // On the device listener every origin-form path counts as a page request; `answer` gives
        // 404 for the paths it does not serve.
        if (onDeviceListener) return pathOf(head.uri);
        // An origin-form request to the loopback listener naming the page.
        if (const std::string* host = head.headers.first("host")) {
            std::string_view name = text::trimmedView(*host);
            // Drops a port, so "quorvel.setup:8080" becomes "quorvel.setup". A value containing
            // ']' is a bracketed IPv6 literal whose colons are no port; it is left whole and
            // cannot match the name anyway.
            if (auto colon = name.rfind(':'); colon != std::string_view::npos && name.find(']') == std::string_view::npos)
                name = name.substr(0, colon);
            // The comparison is ASCII case-insensitive, so a mixed-case Host value still matches.
            if (text::equalsIgnoringASCIICase(name, hostName)) return pathOf(head.uri);
        }
        return std::nullopt;
    }
    auto url = parseAbsoluteURL(head.uri);
    // Only the http scheme is accepted; an absolute https target naming the host gives nullopt.
    if (!url || url->scheme != "http" || !text::equalsIgnoringASCIICase(url->host, hostName)) return std::nullopt;
    return url->path.empty() ? std::string("/") : url->path;
}

// The error_code overloads keep filesystem failures from throwing. A missing file makes the
// authority create its root first, and the size check below then sees the new file.
std::string rootCertificatePEM(CertificateAuthority& authority) {
    const auto& path = authority.caCertificatePath();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) authority.ensureRootCA();
    const auto size = std::filesystem::file_size(path, error);
    // file_size reports failure through `error`. An unreadable or vanished file and one over 64
    // KiB both throw, with the path in the message.
    if (error || size > maximumCertificateFile) throw std::runtime_error("无法读取根证书：" + path.string());
    std::ifstream file(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Written again from the parsed certificate: whatever else the file might hold never leaves.
    auto certificate = readCertificate(contents);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1) throw std::runtime_error("无法写出根证书");
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the returned
    // string before `out` frees it.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, size_t(length));
}

std::string derFromPEM(const std::string& pem) {
    auto certificate = readCertificate(pem);
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the output buffer itself; it is copied into a string and
    // then released with OPENSSL_free.
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) throw std::runtime_error("无法转换根证书");
    std::string bytes(reinterpret_cast<const char*>(der), size_t(length));
    OPENSSL_free(der);
    return bytes;
}

// X509_digest hashes the certificate's DER encoding. SHA-256 gives 32 bytes, written as uppercase
// hex pairs joined by ':', 95 characters in all; a byte 0x3F becomes "3F", high nibble first.
std::string sha256Fingerprint(const std::string& pem) {
    auto certificate = readCertificate(pem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) throw std::runtime_error("无法计算指纹");
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Unknown paths are refused before the certificate is touched, so a 404 never creates or reads the
// root. "/" and "/index.html" give the page; the two download paths give the certificate with a
// file name for Content-Disposition.
Answer answer(std::string_view path, CertificateAuthority& authority) {
    if (path != "/" && path != "/index.html" && path != pemPath && path != crtPath)
        return {404, "text/plain; charset=utf-8", "设置页只提供根证书。\n", {}};
    // Loaded once for the three 200 answers. It and the conversions below may throw
    // std::runtime_error, which `send` turns into a 500.
    const std::string pem = rootCertificatePEM(authority);
    if (path == pemPath) return {200, "application/x-pem-file", pem, "quorvel-root.pem"};
    if (path == crtPath) return {200, "application/x-x509-ca-cert", derFromPEM(pem), "quorvel-root.crt"};
    return {200, "text/html; charset=utf-8", page(sha256Fingerprint(pem)), {}};
}

void send(ProxyHTTPHandler& client, const HTTPRequestHead& request, const std::string& path) {
    const bool headOnly = request.method == "HEAD";
    Answer result;
    // Any method but GET and HEAD gets 405 without reading the certificate; the response then
    // carries an Allow header.
    if (request.method != "GET" && !headOnly) {
        result = {405, "text/plain; charset=utf-8", "设置页只接受 GET。\n", {}};
    } else {
        try {
            result = answer(path, client.server().certificateAuthority());
        } catch (const std::exception& error) {
            // A failure to read or convert the certificate becomes a 500 whose plain-text body is
            // the exception's message.
            result = {500, "text/plain; charset=utf-8", std::string(error.what()) + "\n", {}};
        }
    }
    client.setState(ProxyHTTPHandler::State::answering);
    // The callback may run after `send` returns. It therefore holds the handler through
    // shared_from_this and captures the version, the HEAD flag and the answer by value, instead of
    // referring to `request` or the local `result`.
    client.answerAfterBody([self = client.shared_from_this(), version = request.version, headOnly,
                            result = std::move(result)] {
        HTTPResponseHead head;
        head.version = version;
        head.status = result.status;
        head.reason = std::string(standardReasonPhrase(result.status));
        head.headers = {
            {"Content-Type", result.contentType},
            {"Content-Length", std::to_string(result.body.size())},
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
        };
        if (result.status == 405) head.headers.add("Allow", "GET, HEAD");
        if (!result.fileName.empty())
            head.headers.add("Content-Disposition", "attachment; filename=\"" + result.fileName + "\"");
        // Whether the connection may stay open depends in part on the status being 200; the result
        // goes to endAnswer after the write.
        const bool keepOpen = self->markConnection(head.headers, result.status == 200, false);
        std::string bytes;
        // Content-Length is already set from the full body, and the framing returned here tells
        // appendBody how to write it.
        auto framing = appendResponseHead(bytes, head, version.supportsChunked());
        // A HEAD answer keeps the GET headers, including the full Content-Length, but sends no
        // body.
        if (!headOnly) appendBody(bytes, framing, result.body);
        if (auto* record = self->exchange()) {
            record->localAnswer = true;
            // The record gets an empty body for HEAD, matching what went on the wire.
            ExchangeCapture::answer(*record, head, headOnly ? std::string() : result.body);
        }
        self->write(std::move(bytes));
        self->endAnswer(keepOpen);
    });
}

} // namespace quorvel::DeviceSetupPage
