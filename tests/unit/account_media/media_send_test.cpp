/*
 * Checks the helpers that prepare an upload: reading a file within a size limit, picking an image
 * extension, cleaning a file name, wrapping bytes in a zip and choosing between the encrypted and
 * the plain way. The tests share no state, and apart from the zip test they run a table of inputs
 * against expected results. Only the reading test sets up files on disk, in a temporary folder
 * that goes away with the test. Both the read bytes and the zip must keep 32 bytes of spare
 * capacity behind their content, because encryption later works in that same buffer.
 */
#include "bridge/account/media_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/errors.h"

namespace ferrovane::bridge {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with its contents at the end of the scope, also when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "media-send-XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer it is given, so it needs a writable
    // string.
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With the error code overload a failed removal lands in ec instead of being thrown out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, size_t size) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  // A file of that size without writing its bytes.
  std::string Sparse(const std::string& name, off_t size) {
    std::string p = dir_ + "/" + name;
    // truncate needs an existing file; the temporary stream has created and closed it by the end
    // of this statement.
    std::ofstream(p, std::ios::binary).flush();
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// An error without a bridge Error inside gives an empty string, which is what the directory case
// expects.
std::string CodeOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Code : "";
}

TEST(ReadUpload, LimitsAndFailures) {
  TempDir tmp;
  std::string fifo = tmp.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two "over" cases lie one byte above their limits: 52428801 is 50 MiB plus 1, 26214401 is
  // 25 MiB plus 1.
  struct Case {
    std::string path;
    int64_t limit;
    std::string code;  // empty: read
    // Empty text, not an empty code, marks the case that must succeed: the directory fails without
    // a code.
    std::string text;
  } cases[] = {
      {tmp.Sparse("exact", kMaxFileBytes), kMaxFileBytes, "", ""},
      {tmp.Sparse("over", kMaxFileBytes + 1), kMaxFileBytes, "BAD_PARAMS", "file size 52428801"},
      {tmp.Sparse("image-over", kMaxImageBytes + 1), kMaxImageBytes, "BAD_PARAMS",
       "file size 26214401"},
      {tmp.Write("empty", 0), kMaxImageBytes, "BAD_PARAMS", "file size 0"},
      {tmp.path() + "/missing", kMaxImageBytes, "BAD_PARAMS",
       "file: stat " + tmp.path() + "/missing: no such file or directory"},
      // Neither may block the send: a FIFO has no size, a directory cannot be read.
      {fifo, kMaxImageBytes, "BAD_PARAMS", "file size 0"},
      {tmp.path(), kMaxImageBytes, "", "read " + tmp.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readUpload(c.path, c.limit);
    if (c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // The successful file is exactly as large as its limit, so the limit doubles as the expected
      // size.
      EXPECT_EQ(static_cast<int64_t>(r->size()), c.limit);
      // Room for the encryption's MAC, so that it can run in place.
      EXPECT_GE(r->capacity(), r->size() + 32);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    const Error* e = base::As<Error>(r.error());
    EXPECT_EQ(e ? e->Message : r.error().Text(), c.text);
  }
}

TEST(ImageExtension, FromThePath) {
  // The last dot of the last path component counts; the result is in lower case, jpeg becomes jpg,
  // and a missing or empty extension gives jpg.
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/a/b/photo.JPEG", "jpg"}, {"/a/b/photo", "jpg"}, {"/a.d/photo", "jpg"},
      {"/x/pic.PNG", "png"},      {"/x/pic.", "jpg"},    {"/x/a.tar.gz", "gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(imageExtension(c.path), c.ext) << c.path;
}

TEST(CleanFileName, Rules) {
  std::string longName = std::string(296, 'n') + ".pdf";  // 300 bytes, short extension
  // A 20-byte extension is no extension until the cuts have made it 16 bytes long.
  std::string longExt = std::string(280, 'n') + "." + std::string(19, 'e');
  std::string multibyte;
  for (int i = 0; i < 70; ++i) multibyte += "\xe3\x81\x82";  // 210 bytes of 3-byte characters
  multibyte += ".txt";
  // Separators and control characters are dropped, not replaced, and a name that comes down to
  // nothing, "." or ".." becomes empty.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  report.pdf \t", "report.pdf"},
      {"a/b\\c\x01\x7f.txt", "abc.txt"},
      {" / \\ ", ""},
      {".", ""},
      {" .. ", ""},
      {"...", "..."},
      {longName, std::string(196, 'n') + ".pdf"},
      {longExt, std::string(184, 'n') + "." + std::string(15, 'e')},
      // Whole characters only: 196 bytes of stem would split one, so 195 remain.
      {multibyte, multibyte.substr(0, 195) + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = cleanFileName(c.in);
    EXPECT_EQ(got, c.out);
    // The limit counts bytes, not characters; the multibyte case ends at 195 + 4 = 199.
    EXPECT_LE(got.size(), 200u);
  }
}

TEST(WrapInZip, OneDeflatedEntryWithoutTime) {
  std::string body(100000, 'a');
  // Every seventh byte takes the low 8 bits of its index, so the body is not one single run yet
  // still compresses well.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i);
  auto z = wrapInZip("setup.exe", body);
  ASSERT_TRUE(z.ok()) << z.error().Text();
  // A local file header has 30 fixed bytes, so the offsets read below exist.
  ASSERT_GE(z->size(), 30u);
  EXPECT_EQ(z->substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(z->substr(10, 4), std::string(4, '\0'));  // local header: modification time and date
  size_t cd = z->find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  EXPECT_EQ(z->substr(cd + 12, 4), std::string(4, '\0'));  // and in the central directory
  EXPECT_LT(z->size(), body.size());
  EXPECT_GE(z->capacity(), z->size() + 32);  // encrypted in place on the encrypted road

  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with its owner: z has to outlive the archive opened on it.
  zip_source_t* src = zip_source_buffer_create(z->data(), z->size(), 0, &err);
  ASSERT_NE(src, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "setup.exe");
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.size, body.size());
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  ASSERT_NE(f, nullptr);
  std::string back(body.size(), '\0');
  EXPECT_EQ(zip_fread(f, back.data(), back.size()), static_cast<zip_int64_t>(body.size()));
  zip_fclose(f);
  zip_close(za);
  // Compared as a bool, so a mismatch does not print 100000 bytes.
  EXPECT_TRUE(back == body);
}

TEST(EncryptedFlow, Choice) {
  line::MediaMessageFlowResponse flow;
  // Keys are content types as decimal text. Value 2 leads to encrypted and 1 to plain; with keys
  // at hand, a missing entry or a failed call also means encrypted.
  flow.FlowMap = {{"1", 2}, {"14", 1}};
  base::Result<line::MediaMessageFlowResponse> answered = flow;
  base::Result<line::MediaMessageFlowResponse> failed = base::Error::New("down");
  struct Case {
    bool keys;
    bool callOk;
    int32_t type;
    bool encrypted;
  } cases[] = {
      {false, true, 1, false},  // no keys: always plain
      {true, true, 1, true},    // entry 2
      {true, true, 14, false},  // entry 1
      {true, true, 2, true},    // no entry
      {true, false, 14, true},  // the call failed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encryptedFlow(c.keys, c.callOk ? answered : failed, c.type), c.encrypted)
        << c.keys << c.callOk << c.type;
  }
}

}  // namespace
}  // namespace ferrovane::bridge
