// docs/openrpc.json against the method table: the same names, and every error a call can give
// listed under its method.
#include <fstream>
#include <map>
#include <set>

#include "base/json.h"
#include "bridge/methods.h"
#include "fixture.h"

namespace ferrovane::bridge::testing {
namespace {

class DocumentTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    std::ifstream in(FERROVANE_SOURCE_DIR "/docs/openrpc.json", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    nlohmann::json doc = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "docs/openrpc.json does not parse";
    for (const auto& m : doc["methods"]) {
      std::set<std::string>& codes = errors[m["name"].get<std::string>()];
      for (const auto& e : m["errors"]) codes.insert(e["data"]["code"].get<std::string>());
    }
  }

  // The outcome's code ("ok" for a result) when the document lists it for the method, else a
  // text that says it does not.
  std::string Listed(const std::string& method, const std::string& params) {
    HandlerResult r = Call(method, params);
    if (r.ok()) return "ok";
    Error e = classify(r.error());
    if (errors[method].count(e.Code) != 0) return e.Code;
    return "not listed: " + e.Text();
  }

  std::map<std::string, std::set<std::string>> errors;  // method: its error codes
  std::string file;                                     // docs/openrpc.json as it is now
};

// The document a host asks for is the file in the tree, whether or not an account runs: built in
// from it, so that a change to one without a rebuild of the other shows here.
TEST_F(DocumentTest, DiscoverAnswersTheFileBeforeAndAfterLogin) {
  // EXPECT_TRUE: a failure names the sizes, not the two 40 KB texts.
  EXPECT_TRUE(interfaceDescription() == file)
      << "the binary holds another document than the tree: " << interfaceDescription().size()
      << " bytes built in, " << file.size() << " in the file";
  Json want = Json::parse(file);
  auto discover = [&](const char* when) {
    for (const char* params : {"", "{}", "[]"}) {
      HandlerResult r = Call("rpc.discover", params);
      ASSERT_TRUE(r.ok()) << when << ": " << r.error().Text();
      ASSERT_TRUE(r.value().has_value()) << when;
      EXPECT_TRUE(*r.value() == want) << when << " " << params;
      // The answer's line keeps the document's member order.
      EXPECT_TRUE(responseLine("1", r) == R"({"jsonrpc":"2.0","id":1,"result":)" +
                                              base::DumpJson(want, base::JsonStyle::kChannel) + "}")
          << when;
    }
  };
  discover("without an account");
  StoreSession();
  b->startAccount();
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  discover("with an account");
}

TEST_F(DocumentTest, SameMethodsAsTheTable) {
  std::set<std::string> table(methodNames().begin(), methodNames().end());
  std::set<std::string> documented;
  for (const auto& [name, codes] : errors) documented.insert(name);
  EXPECT_EQ(documented, table);
}

TEST_F(DocumentTest, EveryNameIsDispatchedAndItsErrorsListed) {
  // Without an account, with no params, with params of the wrong type, then the same with one.
  auto all = [&](const char* when) {
    for (std::string_view m : methodNames()) {
      std::string name(m);
      for (const char* params : {"", "[1]", R"({"chatId":1,"mids":"x","remote":"x"})"}) {
        std::string got = Listed(name, params);
        EXPECT_EQ(got.rfind("not listed", 0), std::string::npos)
            << name << " " << params << " " << when << ": " << got;
        EXPECT_NE(got, "UNKNOWN_METHOD") << name;
      }
    }
  };
  all("without an account");
  StoreSession();
  b->startAccount();
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  all("with an account");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
