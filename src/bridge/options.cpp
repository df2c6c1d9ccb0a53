/*
 * Turns the argument list into a CommandLine without printing or exiting itself. The table kFlags
 * drives both directions: the parser looks each option up in it and stores the value through the
 * target its row names, and the usage text is built from the same rows. Values collect in one
 * CommandLine, and a bad option returns at once with the usage text. The version request and the
 * data folder are judged only after the loop.
 */
#include "bridge/options.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "base/format.h"

namespace ferrovane::bridge {

namespace {

// A row sets at most one of text, base and choose; a row with none of them is the switch. The
// member pointers let one constant table fill whichever Options object is being parsed.
struct Flag {
  const char* name;
  const char* value;  // placeholder in the usage text; empty for the switch
  const char* help;
  std::string Options::*text = nullptr;
  std::string Endpoints::*base = nullptr;
  // A value out of a fixed list: sets it and says whether it was one of them.
  bool (*choose)(Options&, std::string_view) = nullptr;
  const char* choices = nullptr;  // the list, for the failure and the help
  // Shown in the help only. The parser never applies it, so it must agree with the initial value
  // in Options, as "info" does with kInfo.
  const char* def = nullptr;      // the default value
};

bool ChooseLevel(Options& o, std::string_view v) {
  std::optional<base::LogLevel> l = base::ParseLogLevel(v);
  if (l) o.LogLevel = *l;
  return l.has_value();
}

bool ChooseFormat(Options& o, std::string_view v) {
  if (v == "text") {
    o.LogFormat = base::LogFormat::kText;
  } else if (v == "json") {
    o.LogFormat = base::LogFormat::kJson;
  } else {
    return false;
  }
  return true;
}

const Flag kFlags[] = {
    {"ca-file", "PEM",
     "an extra trust anchor (PEM file) beside the system store, for the simulator and tests",
     &Options::CAFile},
    {"data", "DIR", "the session's data folder (required)", &Options::DataDir},
    {"gateway", "URL", "base URL of the LINE gateway", nullptr, &Endpoints::Gateway},
    {"log-format", "FORMAT", "the log's lines: text for people, json for one object per line",
     nullptr, nullptr, ChooseFormat, "text or json", "text"},
    {"log-level", "LEVEL",
     "what the log keeps: error, warn, info, or debug for a line per request and push-stream event",
     nullptr, nullptr, ChooseLevel, "error, warn, info or debug", "info"},
    {"obs", "URL", "base URL of the LINE object storage", nullptr, &Endpoints::OBS},
    {"profile-cdn", "URL", "base URL of the profile-picture CDN", nullptr, &Endpoints::ProfileCDN},
    {"proxy", "URL", "proxy URL: socks5://host:port or http://host:port; empty = direct",
     &Options::Proxy},
    {"sticker-cdn", "URL", "base URL of the sticker CDN", nullptr, &Endpoints::StickerCDN},
    {"version", "", "print the version and exit"},
};

const Flag* Find(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// strconv.ParseBool
int ParseBool(std::string_view s) {
  // Only these exact spellings count: "True" gives 1, while "tRue", "yes" and an empty text reach
  // the -1 at the end.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return 1;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return 0;
  }
  return -1;
}

}  // namespace

std::string usageText() {
  // A fresh Options supplies the base URLs, so the help shows the values that really apply when an
  // option is left out.
  Options defaults;
  std::string out = "Usage: ferrovane --data DIR [options]\n";
  for (const Flag& f : kFlags) {
    std::string def;
    if (f.base != nullptr) {
      def = base::Quote(defaults.Bases.*f.base);
    } else if (f.def != nullptr) {
      def = base::Quote(f.def);
    } else if (f.text != nullptr) {
      def = "empty";
    } else {
      def = "off";
    }
    // The switch has an empty placeholder, so no space follows its name.
    out += fmt::format("  --{}{}{}\n    \t{} (default {})\n", f.name, *f.value ? " " : "", f.value,
                       f.help, def);
  }
  return out;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool version = false;
  // Holds cl by reference but returns a copy of it. Options stored before the failure stay in opt,
  // and run is false.
  auto bad = [&](std::string why) {
    cl.run = false;
    cl.status = 2;
    cl.err = why + "\n" + usageText();
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    // An empty argument, a lone "-" or a plain word ends the options, and the rest is ignored
    // without an error: "x --data d" leaves DataDir empty and fails below.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad(fmt::format("bad flag syntax: {}", s));
    }
    std::string_view value;
    bool hasValue = false;
    // Split at the first "=", so "--proxy=a=b" yields the value "a=b". "--proxy=" yields an empty
    // value that still counts as given, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = Find(name);
    // Help is no row of the table, so it is recognised only after the lookup fails.
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        cl.run = false;
        cl.status = 0;
        cl.err = usageText();
        return cl;
      }
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    // The switch never takes the next argument: in "--version false" the word "false" ends the
    // options and version stays true. Only "--version=false" turns it off.
    if (f->text == nullptr && f->base == nullptr && f->choose == nullptr) {  // the switch
      if (hasValue) {
        int b = ParseBool(value);
        if (b < 0) {
          return bad(fmt::format("invalid boolean value {} for -{}: parse error",
                                 base::Quote(value), name));
        }
        version = b == 1;
      } else {
        version = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // Taken as it stands, even with a leading dash: "--data --proxy" sets DataDir to "--proxy".
      // Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (f->choose != nullptr) {
      if (!f->choose(cl.opt, value)) {
        return bad(fmt::format("invalid value {} for flag -{}: not {}", base::Quote(value), name,
                               f->choices));
      }
    } else if (f->text != nullptr) {
      cl.opt.*f->text = std::string(value);
    } else {
      cl.opt.Bases.*f->base = std::string(value);
    }
  }
  // Decided after the loop, so a bad option later on the line still fails with status 2, and
  // before the folder check, so asking for the version needs no --data.
  if (version) {
    cl.run = false;
    cl.status = 0;
    cl.out = std::string(kVersion) + "\n";
    return cl;
  }
  if (cl.opt.DataDir.empty()) {
    cl.run = false;
    cl.status = 2;
    cl.err = "ferrovane: --data is required\n";
    return cl;
  }
  cl.run = true;
  return cl;
}

}  // namespace ferrovane::bridge
