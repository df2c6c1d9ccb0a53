// docs/openrpc.json against the method table: the same names, and every error a call can give
// listed under its method.
#include <fstream>
#include <map>
#include <set>

#include "bridge/methods.h"
#include "fixture.h"

namespace ferrovane::bridge::testing {
namespace {

class DocumentTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    std::ifstream in(FERROVANE_SOURCE_DIR "/docs/openrpc.json");
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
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
};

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
