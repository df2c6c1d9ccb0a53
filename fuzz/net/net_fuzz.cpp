// What a hostile server or a broken CA file hands the HTTP engine, without a network: byte 0
// chooses the part.
//   0: response header lines and body pieces as libcurl passes them to the transfer's callbacks
//      (byte 1: bit 0 whole-body, bit 1 a 64-byte body cap); the callbacks always take a header
//      line whole, and the body the transfer keeps is exactly the pieces it accepted.
//   1: server bytes on the duplex stream's HTTP/2 session, in pieces, with the client's frames
//      sent in between; a published status is a three-digit one.
//   2: the bytes as a CA file; a file that loads has at least one certificate.
#include <openssl/x509.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "net/engine_internal.h"

using namespace ferrovane;

namespace {

void Callbacks(std::string_view in) {
  if (in.empty()) return;
  net::detail::Transfer t;
  t.whole = in[0] & 1;
  t.req.max_body_bytes = (in[0] & 2) ? 64 : -1;
  in.remove_prefix(1);
  std::string accepted;
  bool body = false;
  while (!in.empty()) {
    if (!body) {
      size_t nl = in.find('\n');
      std::string line(in.substr(0, nl == in.npos ? in.npos : nl + 1));
      in.remove_prefix(line.size());
      if (net::detail::OnHeader(line.data(), 1, line.size(), &t) != line.size()) {
        // Only a malformed status line ends a transfer, and it says why.
        if (line.rfind("HTTP/", 0) != 0 || !t.malformed) std::abort();
        return;
      }
      if (line == "\r\n" && t.headers_ready) body = true;
    } else {
      size_t k = std::min(in.size(), size_t{1} + static_cast<unsigned char>(in[0]) % 50);
      std::string piece(in.substr(0, k));
      in.remove_prefix(k);
      size_t took = net::detail::OnBody(piece.data(), 1, piece.size(), &t);
      if (took == piece.size()) {
        accepted += piece;
      } else if (took != 0 || !t.cap_exceeded) {
        std::abort();  // a piece is taken whole or refused for the cap
      }
    }
  }
  if (t.buf.substr(t.off) != accepted) std::abort();
  if (t.req.max_body_bytes >= 0 && t.received > t.req.max_body_bytes) std::abort();
}

void Session(std::string_view in) {
  net::detail::DuplexState d;
  d.req.method = "POST";
  d.req.url = "https://h/p";
  d.req.headers = {{"Content-Type", "application/octet-stream"}, {"Connection", "x"}};
  d.authority = "h";
  d.path = "/p";
  d.out = "request body";
  d.write_closed = true;
  if (net::detail::OpenH2Session(d)) std::abort();
  auto send = [&] {
    int rv = nghttp2_session_send(d.session);
    d.wbuf.clear();
    return rv;
  };
  bool failed = send() != 0;
  while (!in.empty() && !failed) {
    size_t k = std::min(in.size(), size_t{1} + static_cast<unsigned char>(in[0]) % 64);
    ssize_t rv =
        nghttp2_session_mem_recv(d.session, reinterpret_cast<const uint8_t*>(in.data()), k);
    in.remove_prefix(k);
    failed = rv < 0 || send() != 0;
  }
  if (d.headers_ready && (d.status < 200 || d.status > 999)) std::abort();
  nghttp2_session_del(d.session);
}

void CAFile(std::string_view in) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_net_ca_" + std::to_string(getpid())))
          .string();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto certs = net::detail::LoadCerts(path);
  std::remove(path.c_str());
  if (certs.ok()) {
    if (certs->empty()) std::abort();
    for (X509* c : *certs) X509_free(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Callbacks(in);
      break;
    case 1:
      Session(in);
      break;
    default:
      CAFile(in);
  }
  return 0;
}
