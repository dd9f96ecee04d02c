/*
 * Answers the web view's requests for the program's own scheme from the asset set in memory. A
 * request's path is looked up, the asset decompressed, and the bytes handed to WebKit as a stream
 * with type and security headers; a failed lookup or decompression ends the request with an error
 * instead.
 */
#include <string>

#include <libsoup/soup.h>

#include "gtk_shell_window.hpp"

namespace desktop::shell {

// Each path must finish the request exactly once, or the page would wait for it without end. The
// error objects stay ours after the call and are freed here.
void GtkShellWindow::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AssetSet* set = self->options_.assets;
    const Asset* asset = set ? lookup_asset(*set, path ? path : "") : nullptr;
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Seite nicht gefunden");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto plain = decompress(*asset);
    if (!plain) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, plain.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the move below, which leaves the source string's content unspecified.
    const gssize size = static_cast<gssize>(plain->size());
    // The stream is read after this function has returned, so the text moves to the heap. GBytes
    // points into it without a copy and deletes the string when its last reference goes.
    auto* bytes_owner = new std::string(std::move(*plain));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(asset->path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Given headers replace the content type set above: without it here nosniff refuses the style sheet.
    soup_message_headers_append(headers, "Content-Type", std::string(mime_type(asset->path)).c_str());
    // The policy governs documents, so style sheets, scripts and pictures go out without it.
    if (is_html(asset->path)) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    page_policy(self->options_.policy, *set, *asset).c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace desktop::shell
