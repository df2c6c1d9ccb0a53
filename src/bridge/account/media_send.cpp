#include "bridge/account/media_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "bridge/errors.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/ltsm/file_encryption.h"

namespace ferrovane::bridge {

using BaseError = base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr size_t kMacBytes = 32;
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxKeptExtension = 16;

// The system's text for errno, as the service's own tools write it ("no such file or directory").
std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

class ZipArchive {
 public:
  ~ZipArchive() {
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
};

std::string ZipErrorText(zip_error_t* e) {
  std::string t = zip_error_strerror(e);
  zip_error_fini(e);
  return t;
}

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// libzip always writes some DOS time (it cannot store the zero date): the entry's time and date
// are zeroed in the local header and in the central directory. Neither is covered by the CRC.
void ClearTimes(std::string& zip) {
  constexpr size_t kEnd = 22;  // end of central directory record, without comment
  if (zip.size() < 30 + kEnd || zip.compare(0, 4, "PK\x03\x04") != 0) return;
  std::fill_n(zip.begin() + 10, 4, '\0');
  size_t end = zip.size() - kEnd;
  if (zip.compare(end, 4, "PK\x05\x06") != 0) return;
  size_t cd = Le32(zip, end + 16);
  if (cd + 46 > end || zip.compare(cd, 4, "PK\x01\x02") != 0) return;
  std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(cd) + 12, 4, '\0');
}

}  // namespace

Result<std::string> readUpload(const std::string& path, int64_t limit) {
  // Opened without blocking, so that a FIFO put where a file was expected cannot hold the send.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return NewError(code::kBadParams, "file: stat " + path + ": " + ErrnoText(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return NewError(code::kBadParams, "file: stat " + path + ": " + ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return Errorf("read {}: is a directory", path);
  int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  if (size <= 0 || size > limit) {
    return NewError(code::kBadParams, "file size " + std::to_string(size));
  }
  std::string out;
  out.reserve(static_cast<size_t>(size) + kMacBytes);
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that shrank while it was read is sent as it is now; one that grew is not read past
  // the size that was checked.
  out.resize(got);
  if (got == 0) return NewError(code::kBadParams, "file size 0");
  return out;
}

std::string imageExtension(std::string_view path) {
  std::string_view base = LastElement(path);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext.empty() || ext == "jpeg") return "jpg";
  return ext;
}

std::string cleanFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || c == '/' || c == '\\') continue;
    out.push_back(ch);
  }
  // Trimmed after the removal too, so that a name of blanks and slashes ends up empty.
  size_t first = 0;
  while (first < out.size() && IsSpace(static_cast<unsigned char>(out[first]))) ++first;
  out.erase(0, first);
  while (!out.empty() && IsSpace(static_cast<unsigned char>(out.back()))) out.pop_back();
  while (out.size() > kMaxNameBytes) {
    size_t dot = out.rfind('.');
    std::string ext;
    std::string stem = out;
    if (dot != std::string::npos && out.size() - dot <= kMaxKeptExtension) {
      ext = out.substr(dot);
      stem = out.substr(0, dot);
    }
    if (stem.empty()) break;  // cannot happen with a short extension; keeps the loop finite
    // One whole UTF-8 character off the end: continuation bytes go with their lead byte.
    size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
    out = stem + ext;
  }
  if (out == "." || out == "..") return "";
  return out;
}

Result<std::string> wrapInZip(const std::string& name, std::string_view bytes) {
  ZipArchive z;
  zip_error_t err;
  zip_error_init(&err);
  z.src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!z.src_) return Errorf("zip: {}", ZipErrorText(&err));
  z.za_ = zip_open_from_source(z.src_, ZIP_TRUNCATE, &err);
  if (!z.za_) return Errorf("zip: {}", ZipErrorText(&err));
  zip_source_keep(z.src_);  // the archive's bytes are read from it after closing
  zip_error_fini(&err);
  zip_source_t* data = zip_source_buffer(z.za_, bytes.data(), bytes.size(), 0);
  if (!data) return Errorf("zip: {}", zip_strerror(z.za_));
  zip_int64_t idx = zip_file_add(z.za_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(data);
    return Errorf("zip: {}", zip_strerror(z.za_));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(z.za_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(z.za_, i, 0, 0, 0) != 0) {
    return Errorf("zip: {}", zip_strerror(z.za_));
  }
  if (zip_close(z.za_) != 0) return Errorf("zip: {}", zip_strerror(z.za_));
  z.za_ = nullptr;

  if (zip_source_open(z.src_) != 0)
    return Errorf("zip: {}", zip_error_strerror(zip_source_error(z.src_)));
  std::string out;
  zip_source_seek(z.src_, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(z.src_);
  zip_source_seek(z.src_, 0, SEEK_SET);
  if (size < 0) {
    zip_source_close(z.src_);
    return Errorf("zip: {}", zip_error_strerror(zip_source_error(z.src_)));
  }
  // Room for the MAC: the archive may be encrypted in place too.
  out.reserve(static_cast<size_t>(size) + kMacBytes);
  out.resize(static_cast<size_t>(size));
  zip_int64_t n = zip_source_read(z.src_, out.data(), out.size());
  zip_source_close(z.src_);
  if (n != size) return Errorf("zip: short read of the archive");
  ClearTimes(out);
  return out;
}

bool encryptedFlow(bool hasKeys, const Result<line::MediaMessageFlowResponse>& flow,
                   int32_t contentType) {
  if (!hasKeys) return false;
  if (!flow.ok()) return true;
  auto it = flow->FlowMap.find(std::to_string(contentType));
  return it == flow->FlowMap.end() || it->second == 2;
}

Result<Message> sendMedia(const Sender& s, std::string_view chatId, int32_t contentType,
                          const std::string& name, std::string bytes, std::string_view extension) {
  const bool file = contentType == kContentFile;
  Media media;
  media.Name = name;
  media.Size = static_cast<int64_t>(bytes.size());

  bool encrypted = false;
  if (s.session.hasKeys) {
    Result<line::MediaMessageFlowResponse> flow = BaseError::New("no flow");
    (void)s.keys.call([&](line::Client& c) -> BaseError {
      flow = line::DetermineMediaMessageFlow(c, chatId);
      return flow.ok() ? BaseError() : flow.error();
    });
    encrypted = encryptedFlow(true, flow, contentType);
  }

  line::Message m = s.baseMessage(chatId, contentType);
  m.HasContent = true;
  if (file) {
    m.ContentMetadata["FILE_NAME"] = name;
    m.ContentMetadata["FILE_SIZE"] = std::to_string(bytes.size());
    m.ContentMetadata["contentType"] = "14";
  }

  if (!encrypted) {
    FV_ASSIGN_OR_RETURN(line::Message sent, s.send(m));
    // Shared with each upload attempt (a token refresh retries it), never copied.
    auto data = std::make_shared<const std::string>(std::move(bytes));
    BaseError err = s.keys.call([&](line::Client& c) {
      return line::UploadOBSPlain(c, data, sent.ID, file ? "file" : "image");
    });
    if (err) return Errorf("upload: {}", base::W(err));
    return sentWire(chatId, sent, "", media, s.session.me, s.nowMs());
  }

  // The file's bytes become the stored object where they are: no second copy of a large file.
  FV_ASSIGN_OR_RETURN(std::string keyMaterial, ltsm::encryptFileDataInPlace(bytes));
  const std::string encSize = std::to_string(bytes.size());
  const char* sid = file ? "emf" : "emi";
  auto data = std::make_shared<const std::string>(std::move(bytes));
  std::string oid;
  BaseError err = s.keys.call([&](line::Client& c) -> BaseError {
    auto r = line::UploadOBSWithSID(c, data, sid);
    if (!r.ok()) return r.error();
    oid = std::move(r).value();
    return {};
  });
  data.reset();
  if (err) return Errorf("upload: {}", base::W(err));
  m.ContentMetadata["OID"] = oid;
  m.ContentMetadata["SID"] = sid;
  m.ContentMetadata["contentType"] = std::to_string(contentType);

  // Keys in sorted order.
  std::string payload = "{";
  if (file) {
    payload += "\"fileName\":";
    base::AppendJsonString(payload, name, true);
    payload += ',';
  }
  payload += "\"keyMaterial\":";
  base::AppendJsonString(payload, keyMaterial, true);
  payload += '}';
  if (!file) {
    m.ContentMetadata["FILE_SIZE"] = encSize;
    m.ContentMetadata["FILE_NAME"] = name;
    std::string info = "{\"category\":\"original\",\"extension\":";
    base::AppendJsonString(info, extension, true);
    info += ",\"fileSize\":" + encSize + "}";
    m.ContentMetadata["MEDIA_CONTENT_INFO"] = std::move(info);
  }

  auto chunks = s.encryptFor(chatId, contentType, payload);
  if (!chunks.ok()) return Errorf("encrypt: {}", base::W(chunks.error()));
  if (!chunks->empty()) {
    // Sealed: the key travels only inside the payload, which the service cannot open.
    m.ContentMetadata["e2eeVersion"] = std::to_string(e2ee::ChunksVersion(*chunks));
    m.Chunks = std::move(*chunks);
  } else {
    // Not sealed: the metadata is the peer's only way to the key.
    m.ContentMetadata["ENC_KM"] = keyMaterial;
  }
  FV_ASSIGN_OR_RETURN(line::Message sent, s.send(m));
  return sentWire(chatId, sent, "", media, s.session.me, s.nowMs());
}

Result<Message> SendImage(const Sender& s, std::string_view chatId, const std::string& path) {
  FV_ASSIGN_OR_RETURN(std::string bytes, readUpload(path, kMaxImageBytes));
  return sendMedia(s, chatId, kContentImage, std::string(LastElement(path)), std::move(bytes),
                   imageExtension(path));
}

Result<Message> SendFile(const Sender& s, std::string_view chatId, const std::string& path,
                         std::string_view displayName) {
  FV_ASSIGN_OR_RETURN(std::string bytes, readUpload(path, kMaxFileBytes));
  std::string name = cleanFileName(displayName);
  if (name.empty()) name = cleanFileName(LastElement(path));
  if (name.empty()) name = "file";
  Result<Message> sent = sendMedia(s, chatId, kContentFile, name, std::move(bytes), "");
  if (sent.ok() || sent.error().Text().find("does not support file upload") == std::string::npos) {
    return sent;
  }
  // The first attempt may have encrypted the bytes in place: read them again.
  FV_ASSIGN_OR_RETURN(std::string again, readUpload(path, kMaxFileBytes));
  Result<std::string> zipped = wrapInZip(name, again);
  if (!zipped.ok()) return zipped.error();
  again = std::string();
  return sendMedia(s, chatId, kContentFile, name + ".zip", std::move(*zipped), "");
}

}  // namespace ferrovane::bridge
