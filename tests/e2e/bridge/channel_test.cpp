// The real binary over its standard streams: command line, exit statuses, exact output lines,
// concurrency and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "process.h"

namespace ferrovane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line the bridge prints first when it starts with no saved login. Session tests read it
// before anything else, because Ask pairs one request with the next output line and an unread line
// would shift each later answer by one. It is compared byte for byte, so key order and spacing
// count, and a version change has to be made here and in the other expected lines.
const char kFirstState[] =
    R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline",)"
    R"("e2ee":false,"hasCertificate":false,"version":"3.59.1-18621fbc"}})";

// Owns one directory for as long as the object lives. Anything a test or its child process leaves
// below path() goes with it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string rather
    // than a literal. The pointer it returns points into t and is copied into path_ before t goes
    // away.
    std::string t = (fs::temp_directory_path() / "fve2e.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With the error_code overload a file system error is dropped instead of thrown, since an
    // exception leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(CommandLine, StatusesAndTexts) {
  TempDir tmp;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any process starts. This plain file later serves as a parent directory that cannot be
  // created.
  std::ofstream(tmp.path() + "/file") << "x";
  fs::create_directories(tmp.path() + "/bad");
  // JSON cut off after the colon, to give the "unexpected end of JSON input" start-up failure in
  // the last case.
  std::ofstream(tmp.path() + "/bad/state.json") << "{\"mid\":";
  std::string d = tmp.path() + "/d";
  // One run of the binary per row. The rows fix the meaning of the statuses: 0 for version and
  // help, 2 for a command line that cannot be understood, 1 for well-formed options that fail at
  // start-up. They also show that one dash works like two, that an empty --data counts as absent,
  // and that --version wins over it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    // True where the usage text follows the message: only the start of standard error is then
    // compared, so the list of options can change without touching these rows.
    bool errIsPrefix;
  } cases[] = {
      {{"--version"}, 0, "3.59.1-18621fbc\n", "", false},
      {{"--version", "--data="}, 0, "3.59.1-18621fbc\n", "", false},
      {{"-version"}, 0, "3.59.1-18621fbc\n", "", false},
      {{}, 2, "", "ferrovane: --data is required\n", false},
      {{"--data="}, 2, "", "ferrovane: --data is required\n", false},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage: ferrovane", true},
      {{"--data"}, 2, "", "flag needs an argument: -data\nUsage: ferrovane", true},
      {{"-h"}, 0, "", "Usage: ferrovane", true},
      {{"--help"}, 0, "", "Usage: ferrovane", true},
      {{"--data", d, "--log-level", "loud"},
       2,
       "",
       "invalid value \"loud\" for flag -log-level: not error, warn, info or debug\nUsage: "
       "ferrovane",
       true},
      {{"--data", d, "--log-format=xml"},
       2,
       "",
       "invalid value \"xml\" for flag -log-format: not text or json\nUsage: ferrovane",
       true},
      {{"--data=" + d, "--log-level=error", "--proxy=ftp://host:21"},
       1,
       "",
       "ferrovane: proxy: unsupported scheme \"ftp\"\n",
       false},
      {{"--data=" + d, "--proxy=ftp://host:21"},
       1,
       "",
       "ferrovane: proxy: unsupported scheme \"ftp\"\n",
       false},
      {{"--data", d, "--proxy", "http://a b"},
       1,
       "",
       "ferrovane: proxy: parse \"http://a b\": invalid character \" \" in host name\n",
       false},
      {{"--data", d, "--gateway", "legy.line-apps.com"},
       1,
       "",
       "ferrovane: --gateway: not an absolute http or https base URL: \"legy.line-apps.com\"\n",
       false},
      {{"--data", d, "--ca-file", tmp.path() + "/none.pem"},
       1,
       "",
       "ferrovane: --ca-file: open " + tmp.path() + "/none.pem: no such file or directory\n",
       false},
      {{"--data", tmp.path() + "/file/sub"},
       1,
       "",
       "ferrovane: mkdir " + tmp.path() + "/file: not a directory\n",
       false},
      {{"--data", tmp.path() + "/bad"},
       1,
       "",
       "ferrovane: state.json: unexpected end of JSON input\n",
       false},
  };
  for (const Case& c : cases) {
    Process p(c.args);
    // Closed before waiting, so that a run which gets past start-up by mistake sees the end of its
    // input and finishes rather than waiting for requests.
    p.CloseInput();
    std::optional<int> st = p.Wait();
    // The last argument labels the row in failure messages. The empty row needs its own label
    // because back() on an empty vector is undefined.
    std::string name = c.args.empty() ? "(none)" : c.args.back();
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(*st, c.status) << name;
    EXPECT_EQ(p.RestOfOutput(), c.out) << name;
    std::string err = p.Errors();
    if (c.errIsPrefix) {
      EXPECT_EQ(err.substr(0, c.err.size()), c.err) << name;
    } else {
      EXPECT_EQ(err, c.err) << name;
    }
  }
}

// With --log-format json even a start-up failure is one JSON object on standard error.
TEST(CommandLine, JsonStartupFailureIsOneObject) {
  TempDir tmp;
  Process p({"--data", tmp.path() + "/d", "--log-format", "json", "--proxy=ftp://host:21"});
  p.CloseInput();
  std::optional<int> st = p.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  std::string err = p.Errors();
  // Needed by the next check: for an empty string find returns npos and size() - 1 wraps round to
  // the same value, so the two would compare equal.
  ASSERT_FALSE(err.empty());
  // The first newline is also the last byte, which proves there is exactly one line and that it is
  // complete.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so the
  // assertion below stops the test before any key is looked up.
  nlohmann::json j = nlohmann::json::parse(err, nullptr, false);
  ASSERT_TRUE(j.is_object()) << err;
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["msg"], "ferrovane: proxy: unsupported scheme \"ftp\"");
  EXPECT_TRUE(j["time"].is_string());
}

// Reaching the first state line shows that the proxy option passed the start-up checks; the host
// itself is not contacted for that.
TEST(CommandLine, SocksProxyWithoutPortIsAccepted) {
  TempDir tmp;
  Process p({"--data", tmp.path() + "/d", "--proxy=socks5://host"});
  EXPECT_EQ(p.ReadLine().value_or(""), kFirstState);
  p.CloseInput();
  // The -100 replaces a missing exit status and can never equal the expected 0.
  EXPECT_EQ(p.Wait().value_or(-100), 0);
}

// Shared set-up for tests that talk to a running bridge. The usual order is Start, read the first
// state line, exchange lines, then Stop; output and errors left over are examined after the
// process has ended.
class Session : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, so that a test can first put files into the data
  // directory or add options. It does not read the first state line.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(args);
  }
  // Sends one line and returns the next output line.
  std::string Ask(const std::string& line) {
    EXPECT_TRUE(p->SendLine(line));
    // The next line is not necessarily the response: a notification printed earlier is returned
    // instead, and the response is then still waiting to be read.
    return p->ReadLine().value_or("(nothing)");
  }
  // The end of input is the normal way to end a session, and tests expect status 0 from it.
  int Stop() {
    p->CloseInput();
    return p->Wait().value_or(-100);
  }
  // Member order matters. The data path is built from tmp, so tmp comes first; p comes last, so
  // the process object is destroyed before its directory is removed.
  TempDir tmp;
  // Neither level exists at first, so a plain Start also checks that the bridge creates missing
  // parents.
  std::string data = tmp.path() + "/fresh/data";
  std::unique_ptr<Process> p;
};

TEST_F(Session, ExactLines) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  struct stat st {};
  // Checked only after the first line has arrived, when start-up has already created the
  // directory.
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string chat = "u0123456789abcdef0123456789abcdef";
  struct Case {
    // Each answer is compared byte for byte. Ids come back with their type, 1 as a number and "a"
    // as a string, but an empty method gives a parse error with a null id although 7 was readable.
    // A line of blanks is a parse error too. In echoed method names <, > and & stay unescaped, the
    // invalid byte 0xff becomes U+FFFD (ef bf bd), and U+2028 is written as an escape.
    std::string line, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"version":"3.59.1-18621fbc"}})"},
      {R"({"id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{"ok":true,"version":"3.59.1-18621fbc"}})"},
      {R"({"id":7,"method":""})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"   ", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":2,"method":"messages.list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"NOT_LOGGED_IN","data":{"code":"NOT_LOGGED_IN"}}})"},
      {R"({"id":3,"method":"send.text","params":{"chatId":")" + chat + R"(","text":"<&>"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"NOT_LOGGED_IN","data":{"code":"NOT_LOGGED_IN"}}})"},
      {R"({"id":4,"method":"login.cancel"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"id":5,"method":"a<b>&c"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"UNKNOWN_METHOD: a<b>&c","data":{"code":"UNKNOWN_METHOD"}}})"},
      {R"({"id":6,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"UNKNOWN_METHOD: PING","data":{"code":"UNKNOWN_METHOD"}}})"},
      {"{\"id\":8,\"method\":\"x\xff\\u2028\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32000,\"message\":\"UNKNOWN_METHOD: "
       "x\xef\xbf\xbd\\u2028\",\"data\":{\"code\":\"UNKNOWN_METHOD\"}}}"},
      {R"({"id":9,"method":"logout","params":[1]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"BAD_PARAMS: json: cannot unmarshal array into params of type object","data":{"code":"BAD_PARAMS"}}})"},
      {R"({"id":10,"method":"login.password","params":{"email":" ","password":"x"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32000,"message":"BAD_PARAMS: email and password are required","data":{"code":"BAD_PARAMS"}}})"},
      {R"({"id":11,"method":"state","params":"ignored"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"stage":"loggedOut","link":"offline","e2ee":false,"hasCertificate":false,"version":"3.59.1-18621fbc"}})"},
  };
  // Each request waits for the previous answer, so a stray notification from any row would show up
  // as a mismatch in that row or the next.
  for (const Case& c : cases) EXPECT_EQ(Ask(c.line), c.want) << c.line;

  // Notifications and empty lines get nothing: the next line answers the ping after them.
  p->SendLine(R"({"method":"ping"})");
  // A null id counts as no id, so this gets no answer either; nor does the unknown method below
  // get an error.
  p->SendLine(R"({"id":null,"method":"ping"})");
  p->SendLine(R"({"method":"nope"})");
  p->SendLine("");
  EXPECT_EQ(Ask(R"({"id":12,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":12,"result":{"ok":true,"version":"3.59.1-18621fbc"}})");
  EXPECT_EQ(Stop(), 0);
  // Read after the process has ended, so it also catches a line printed late.
  EXPECT_EQ(p->RestOfOutput(), "");
}

TEST_F(Session, WritesNoCoreFile) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  // The kernel's view of the limits is read while the process runs, since its /proc entry
  // disappears afterwards. The state line read above shows that start-up is over.
  std::ifstream limits("/proc/" + std::to_string(p->pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  std::istringstream fields(core.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  // The columns after the label are the soft limit, the hard limit and the unit, so "0 0 bytes"
  // gives "0" twice. A hard limit of 0 also keeps an unprivileged process from raising the soft
  // one again.
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Session, LoginAttemptReportsItsSteps) {
  Start({"--gateway", "https://127.0.0.1:9"});  // nothing listens there
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  p->SendLine(R"({"id":1,"method":"login.qr"})");
  std::vector<std::string> lines;
  // One failed attempt prints four lines: the response, the loggingIn state, the failed login
  // notification and the return to loggedOut. Asking for fewer would leave some unread, asking for
  // more would wait for a line that is not due.
  for (int i = 0; i < 4; ++i) lines.push_back(p->ReadLine().value_or(""));
  std::sort(lines.begin(), lines.end());
  // Responses and notifications of one login, in any order between tasks; each a whole line.
  std::multiset<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got.count(R"({"jsonrpc":"2.0","id":1,"result":{}})"), 1u);
  EXPECT_EQ(
      got.count(
          R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggingIn","link":"offline","e2ee":false,"hasCertificate":false,"login":{"method":"qr","phase":"starting"},"version":"3.59.1-18621fbc"}})"),
      1u);
  // After the failure the state is exactly the one printed at start-up, with no login part left in
  // it.
  EXPECT_EQ(got.count(kFirstState), 1u);
  // Matched by a fragment, because the text after the NETWORK code is not fixed by this test.
  bool failed = false;
  for (const auto& l : lines)
    failed |=
        l.find(R"("method":"login","params":{"method":"qr","phase":"failed","error":"NETWORK")") !=
        std::string::npos;
  EXPECT_TRUE(failed);
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(p->Errors().find(" login (qr) failed: "), std::string::npos);
}

TEST_F(Session, StoredSessionAndHostLogout) {
  // Everything is written before Start, because the saved state is read during start-up.
  fs::create_directories(data + "/media");
  fs::create_directories(data + "/avatars");
  fs::create_directories(data + "/stickers");
  std::ofstream(data + "/stickers/1.png") << "png";
  std::ofstream(data + "/state.json")
      << R"({"mid":"u1","accessToken":"t","certificate":"c","email":"me@example.com","exportedKeyMap":{"1":"k"}})";
  Start();
  // A key map that does not load cannot be resumed: the bridge says so and waits for a login.
  auto first = nlohmann::ordered_json::parse(p->ReadLine().value_or("{}"));
  EXPECT_EQ(first["params"]["stage"], "loggedOut");
  EXPECT_EQ(first["params"]["detail"], "bad_state");
  // These two flags follow what is stored, even though the keys could not be loaded.
  EXPECT_EQ(first["params"]["e2ee"], true);
  EXPECT_EQ(first["params"]["hasCertificate"], true);
  // Logout prints the new state before its response, so Ask returns the notification and the
  // response is read separately below.
  EXPECT_EQ(
      Ask(R"({"id":1,"method":"logout"})"),
      R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline","e2ee":false,"hasCertificate":false,"email":"me@example.com","version":"3.59.1-18621fbc"}})");
  EXPECT_EQ(p->ReadLine().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Only the email survives a logout. The file is indented by two spaces and has no newline at its
  // end.
  EXPECT_EQ(ReadFile(data + "/state.json"), "{\n  \"email\": \"me@example.com\"\n}");
  EXPECT_FALSE(fs::exists(data + "/media"));
  EXPECT_FALSE(fs::exists(data + "/avatars"));
  // Logout clears media and avatars but leaves stickers alone.
  EXPECT_TRUE(fs::exists(data + "/stickers/1.png"));
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(p->Errors().find(" cannot resume the saved login: "), std::string::npos);
}

TEST_F(Session, SlowAndFastRequestsAnswerInFinishingOrder) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  // A logout whose params are 12 MB to decode (and which then saves state.json) takes far longer
  // in its task than the ping that follows it.
  std::string params = R"({"pad":")" + std::string(12'000'000, 'x') + R"(","remote":false})";
  // Both lines go out in one call, so the ping is already behind the logout and does not wait for
  // its answer. The 12,000,000 bytes of padding stay below the 16 MiB line limit.
  ASSERT_TRUE(p->Send(R"({"id":"slow","method":"logout","params":)" + params + "}\n" +
                      R"({"id":"fast","method":"ping"})" + "\n"));
  std::vector<std::string> ids;
  // Three lines are due: two responses and the state notification of the logout. The notification
  // has no id and is skipped, so ids holds just the order of the answers.
  for (int i = 0; i < 3; ++i) {
    auto j = nlohmann::json::parse(p->ReadLine().value_or("{}"));
    if (j.contains("id")) ids.push_back(j["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Session, HundredsOfConcurrentRequestsNeverInterleave) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  // Built completely before it is sent, so that the requests reach the process close together and
  // its tasks overlap.
  std::string burst;
  std::set<std::string> want;
  // Each entry is a printf format with a single %d for the id. With 800 requests each kind is sent
  // 100 times.
  const char* kinds[] = {
      R"({"id":%d,"method":"ping"})",
      R"({"id":%d,"method":"state"})",
      R"({"id":%d,"method":"login.qr"})",
      R"({"id":%d,"method":"login.cancel"})",
      R"({"id":%d,"method":"logout","params":{"remote":false}})",
      R"({"id":%d,"method":"chats.list"})",
      R"({"id":%d,"method":"send.text","params":{"chatId":"x","text":"<&>\u2028"}})",
      R"({"id":%d,"method":"unknown.x"})",
  };
  const int n = 800;
  for (int i = 0; i < n; ++i) {
    char buf[200];
    // A longer kind has to fit into buf with its id; snprintf would cut it off and drop the
    // closing brace.
    std::snprintf(buf, sizeof buf, kinds[i % 8], i);
    burst += buf;
    burst += '\n';
    want.insert(std::to_string(i));
    // Adds 16 bad lines, at 0, 50 and so on up to 750. Each is answered with a null id, which
    // cannot be matched to a request.
    if (i % 50 == 0) burst += "garbage\n";
  }
  ASSERT_TRUE(p->Send(burst));
  std::set<std::string> answered;
  int notifications = 0, parseErrors = 0;
  // Runs until every id has been seen, in whatever order. Notifications and parse errors may still
  // be unread at that point.
  while (answered.size() < want.size()) {
    std::optional<std::string> line = p->ReadLine();
    ASSERT_TRUE(line) << "only " << answered.size() << " answers";
    // Two answers mixed into one line would not be valid JSON. Checking first reports the line
    // itself, where parse would throw.
    ASSERT_TRUE(nlohmann::json::accept(*line)) << line->substr(0, 200);
    auto j = nlohmann::json::parse(*line);
    ASSERT_EQ(j["jsonrpc"], "2.0");
    if (j.contains("id")) {
      if (j["id"].is_null()) {
        ++parseErrors;
        continue;
      }
      std::string id = std::to_string(j["id"].get<int>());
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
      // For two booleans, unequal means that exactly one of result and error is present.
      EXPECT_TRUE(j.contains("result") != j.contains("error")) << *line;
    } else {
      std::string m = j["method"];
      EXPECT_TRUE(m == "state" || m == "login") << *line;
      ++notifications;
    }
  }
  EXPECT_EQ(answered, want);
  // Makes sure the answers really competed with notifications, which the 100 logouts and 100
  // login.qr requests cause.
  EXPECT_GT(notifications, 100);
  EXPECT_EQ(Stop(), 0);
  // The rest are notifications and parse errors, all whole lines.
  std::string rest = p->RestOfOutput();
  size_t start = 0;
  for (size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_TRUE(nlohmann::json::accept(rest.substr(start, nl - start)));
  }
  // After the loop start is just past the last newline, so it equals the size only if no partial
  // line follows. For "{}\n" the newline is at 2, start becomes 3 and the size is 3.
  EXPECT_EQ(start, rest.size());
}

TEST_F(Session, BadInputNeverCrashesOrHangs) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  // Balanced brackets, but far too deep for a parser that recurses without a limit; the process
  // has to answer with an error and not run out of stack.
  std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  // Nesting of 5,000 still gets through the parser. It is refused only afterwards, because the
  // field wants a bool, so the answer carries the id and BAD_PARAMS.
  std::string deepParams = R"({"id":1,"method":"logout","params":{"remote":)" +
                           std::string(5000, '[') + std::string(5000, ']') + "}}";
  struct Case {
    // An answer with a null id means the line was refused as a whole; one with the id means the
    // request was read but its params did not fit. When both email and password have the wrong
    // type, only email is named. A trailing NUL is an error, while a trailing carriage return is
    // accepted.
    std::string line, want;
  } cases[] = {
      {"{", parseError},
      {"}{", parseError},
      {"\xff\xfe\x00\x01", parseError},
      {deepArray, parseError},
      {R"({"id":1,"method":"ping","params":)" + std::string(20000, '{') + "}", parseError},
      {deepParams,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"BAD_PARAMS: json: cannot unmarshal array into field \"remote\" of type bool","data":{"code":"BAD_PARAMS"}}})"},
      {R"({"id":2,"method":"login.password","params":{"email":["a"],"password":{}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"BAD_PARAMS: json: cannot unmarshal array into field \"email\" of type string","data":{"code":"BAD_PARAMS"}}})"},
      {R"({"id":3,"method":"logout","params":true})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"BAD_PARAMS: json: cannot unmarshal bool into params of type object","data":{"code":"BAD_PARAMS"}}})"},
      {R"({"id":4,"method":"logout","params":{"remote":1}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"BAD_PARAMS: json: cannot unmarshal number into field \"remote\" of type bool","data":{"code":"BAD_PARAMS"}}})"},
      {std::string(R"({"id":5,"method":"ping"})") + std::string(1, '\0'), parseError},
      {R"({"id":6,"method":"ping"})"
       "\r",
       R"({"jsonrpc":"2.0","id":6,"result":{"ok":true,"version":"3.59.1-18621fbc"}})"},
  };
  // Some inputs are up to 200,000 characters long, so only their start goes into the failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(Ask(c.line), c.want) << c.line.substr(0, 60);
  // Shows that the process still serves requests after all of the bad ones.
  EXPECT_EQ(Ask(R"({"id":99,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":99,"result":{"ok":true,"version":"3.59.1-18621fbc"}})");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Session, LineAbove16MiBEndsTheSession) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  EXPECT_EQ(Ask(R"({"id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"version":"3.59.1-18621fbc"}})");
  // The process stops reading in the middle of this line and exits; the rest may not be taken.
  std::string huge = R"({"id":2,"method":"ping","pad":")" + std::string(17 << 20, 'x') + "\"}\n" +
                     R"({"id":3,"method":"ping"})" + "\n";
  // The result is ignored because writing may fail once the process has gone. The padding alone is
  // 17,825,792 bytes, above the limit of 16,777,215.
  p->Send(huge);
  // Input is deliberately not closed here: the process has to end by itself, and with status 0.
  EXPECT_EQ(p->Wait().value_or(-100), 0);
  // Neither the long request nor the ping behind it is answered.
  EXPECT_EQ(p->RestOfOutput(), "");
  // Unlike the end of input, which logs nothing, this end says why on one line.
  std::string err = p->Errors();
  const std::string why = " input line longer than 16777215 bytes; ending the session\n";
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The strict size comparison requires some log prefix in front of the message.
  EXPECT_TRUE(err.size() > why.size() && err.ends_with(why)) << err;
}

TEST_F(Session, HostThatStopsReadingDoesNotKillTheProcess) {
  Start();
  ASSERT_EQ(p->ReadLine().value_or(""), kFirstState);
  // Closed before the pings, so their answers have no reader. Writing to such a pipe raises
  // SIGPIPE, which by default kills a process.
  p->CloseOutput();
  for (int i = 0; i < 50; ++i) p->SendLine(R"({"id":1,"method":"ping"})");
  // Status 0 shows that the process outlived the failed writes and ended in the normal way at the
  // end of its input.
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace ferrovane::e2e
