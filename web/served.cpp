// SPDX-License-Identifier: MIT
#include "web/served.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace web {

namespace {

// Smaller bodies are written from memory: a file costs more than it saves.
constexpr std::size_t file_from = 16 * 1024;

// Null means no file, whether the body is small or a system call failed; the answer then goes from
// memory, so a failure here costs speed and not the answer. On the early returns the shared_ptr's
// destructor closes the descriptor.
std::shared_ptr<const sealed_file> sealed_copy(const std::string& body) {
    if (body.size() < file_from) return nullptr;
    auto file = std::make_shared<sealed_file>();
    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and
    // F_ADD_SEALS below would fail.
    file->fd = ::memfd_create("quendrix-web-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file->fd < 0) return nullptr;
    std::size_t done = 0;
    // A write may take less than it was given, so the loop goes on from where the last one
    // stopped.
    while (done < body.size()) {
        ssize_t n = ::write(file->fd, body.data() + done, body.size() - done);
        if (n <= 0) return nullptr;
        done += static_cast<std::size_t>(n);
    }
    // Sealed after the last write, as F_SEAL_WRITE refuses later ones. F_SEAL_SEAL fixes the set
    // of seals itself.
    if (::fcntl(file->fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
    file->size = body.size();
    return file;
}

// FNV-1a, 64 bits: a tag of the content, not a secret.
std::uint64_t content_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Read as unsigned char: where char is signed, a byte from 0x80 up would be sign-extended and
    // change the upper 56 bits of the hash too. The multiplication wraps modulo 2^64 by design.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters by hand, so the locale has no say in how header names compare.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A weight ("q=0.5") is zero when it is 0, 0., 0.0, 0.00 or 0.000.
bool zero_weight(std::string_view parameters) {
    while (!parameters.empty()) {
        std::size_t semicolon = parameters.find(';');
        std::string_view p = trimmed(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        // Skips what is not a weight. The last test also guarantees that `rest` below is not empty
        // before its first character is read. A name that merely begins with q, such as
        // "quality=0", is dropped by the test for "=".
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || trimmed(p.substr(1)).empty()) continue;
        std::string_view rest = trimmed(p.substr(1));
        if (rest.front() != '=') continue;
        std::string_view value = trimmed(rest.substr(1));
        // The first weight found decides. "0.5" gets past this test but fails on its 5, and
        // "0.000" passes both; a missing value counts as not zero.
        if (value.empty() || value[0] != '0') return false;
        for (char c : value.substr(1))
            if (c != '.' && c != '0') return false;
        return true;
    }
    return false;
}

// The header lines that a full answer and a 304 have in common, so that the two cannot drift
// apart.
std::string common_fields(std::string_view cache_control, const std::string& etag, bool varies) {
    std::string f;
    f += "Cache-Control: ";
    f += cache_control;
    f += "\r\n";
    if (!etag.empty()) f += "ETag: " + etag + "\r\n";
    if (varies) f += "Vary: Accept-Encoding\r\n";
    f += "Content-Security-Policy: ";
    f += content_security_policy;
    f += "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    return f;
}

// Content-Length counts the bytes of `body` as handed in, so a gzip form must arrive already
// packed. The length and the sealed copy are taken before `body` is moved from, and the common
// lines before `etag` is.
representation make_representation(std::string body, std::string_view content_type, std::string_view cache_control,
                                   std::string etag, const char* encoding, bool varies) {
    representation r;
    std::string common = common_fields(cache_control, etag, varies);
    r.fields = "Content-Type: ";
    r.fields += content_type;
    r.fields += "\r\n";
    if (encoding != nullptr) r.fields += std::string("Content-Encoding: ") + encoding + "\r\n";
    r.fields += common;
    r.fields += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.not_modified_fields = common;
    r.etag = std::move(etag);
    r.file = sealed_copy(body);
    r.body = std::make_shared<const std::string>(std::move(body));
    return r;
}

}  // namespace

// Runs when the last holder lets go. A connection still sending keeps its own reference, so
// replacing the resource after a change of the board does not close the file under it.
sealed_file::~sealed_file() {
    if (fd >= 0) ::close(fd);
}

resource make_resource(unsigned status, std::string_view content_type, std::string_view cache_control,
                       std::string body, bool tagged) {
    resource res;
    res.status = status;
    if (!tagged) {
        res.plain = make_representation(std::move(body), content_type, cache_control, "", nullptr, false);
        return res;
    }
    // Sixteen hex digits, padded with zeros, and the terminator.
    char hex[17];
    // Both tags come from the hash of the unpacked body, which must be taken before that body is
    // moved into the plain form. The gzip tag gets a suffix because a strong tag may not be shared
    // by two different byte sequences.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(content_hash(body)));
    std::string packed = gzipped(body);
    // When packing failed, `gzip` stays unset and clients that accept it get the plain form.
    if (!packed.empty())
        res.gzip = make_representation(std::move(packed), content_type, cache_control,
                                       std::string("\"") + hex + "-gzip\"", "gzip", true);
    res.plain = make_representation(std::move(body), content_type, cache_control, std::string("\"") + hex + "\"",
                                    nullptr, true);
    return res;
}

std::string gzipped(std::string_view body) {
    z_stream z{};
    // 15 + 16: the largest window, with the gzip header and trailer.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives the worst case for these settings, so one deflate call with Z_FINISH can
    // complete without a loop for more output.
    std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Anything but a finished stream is thrown away, so a truncated body is never served.
    if (result != Z_STREAM_END) return {};
    return out;
}

bool accepts_gzip(std::string_view accept_encoding) {
    // gzip named with its weight decides; otherwise "*" does.
    int named = -1, any = -1;
    while (!accept_encoding.empty()) {
        std::size_t comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        std::size_t semicolon = item.find(';');
        std::string_view coding = trimmed(item.substr(0, semicolon));
        std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
        int taken = zero_weight(parameters) ? 0 : 1;
        // -1 stands for not mentioned, 0 for refused and 1 for taken. The larger value wins among
        // repeats, so "gzip;q=0, x-gzip" counts as taken.
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip")) named = std::max(named, taken);
        else if (coding == "*") any = std::max(any, taken);
    }
    // With "*;q=0.5, gzip;q=0" `named` is 0 and `any` is 1, and the answer is no: the explicit
    // refusal beats the wildcard. An empty header leaves both at -1, which is also no.
    return named >= 0 ? named == 1 : any == 1;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    // Tested before "*", so that a resource without a tag never yields a 304.
    if (etag.empty()) return false;
    if (trimmed(if_none_match) == "*") return true;
    while (!if_none_match.empty()) {
        std::size_t comma = if_none_match.find(',');
        std::string_view tag = trimmed(if_none_match.substr(0, comma));
        if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
        // Just the client's side is stripped, as the tags made here carry no W/. The quotes stay
        // on both sides, so W/"ab" matches "ab", while the tag of the plain form does not match
        // that of the gzip form.
        if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
        if (tag == etag) return true;
    }
    return false;
}

}  // namespace web
