#include "bridge/account/listen.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "bridge/account/delivered.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/line/errors.h"

namespace ferrovane::bridge {

namespace {

base::WallTime WallOf(const Time& t) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
}

bool IsMedia(int32_t contentType) {
  return contentType == 1 || contentType == 2 || contentType == 3 || contentType == 14;
}

void Member(std::string& out, const char* key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  base::AppendJsonString(out, value, false);
}

// What a read mark and an unsend carry: {"chatId":…,"messageId":…}.
std::string ChatMessageParams(std::string_view chat_id, std::string_view message_id) {
  std::string p = "{";
  Member(p, "chatId", chat_id);
  Member(p, "messageId", message_id);
  p += '}';
  return p;
}

}  // namespace

void PushListener::seedRev(const base::Context& ctx) {
  auto [localRev, lastRevAt] =
      h_.store().Read([](const State& s) { return std::pair(s.LocalRev, s.LastRevAt); });
  base::WallTime now = h_.clock().Now();
  if (localRev > 0 && !lastRevAt.IsZero() && now - WallOf(lastRevAt) < kRevMaxAge) return;
  base::Result<int64_t> rev = h_.lastOpRevision(ctx);
  if (!rev.ok()) {
    h_.log(fmt::format("getLastOpRevision: {}", rev.error().Text()));
    return;
  }
  // An account stopped during the call keeps its revision: a session reset since then must not
  // get this one.
  whileLive(ctx, [&] {
    h_.store().Modify([&](State& st) { st.LocalRev = *rev; });
    setRev(*rev, true);
  });
}

void PushListener::setRev(int64_t rev, bool force) {
  base::WallTime now = h_.clock().Now();
  h_.store().Modify([&](State& st) {
    if (rev > st.LocalRev) st.LocalRev = rev;
    st.LastRevAt = Time::Local(now);
  });
  if (!force && revSaved_ != base::WallTime{} && now - revSaved_ <= kRevSaveInterval) return;
  revSaved_ = now;
  // A failed write leaves the value in memory; the store logs it and retries the save.
  if (!h_.store().Save("operation revision")) h_.revisionStored();
}

std::optional<PushListener::Note> PushListener::noteOf(const line::Operation& op) {
  if (op.Type == 25 && op.ReqSeq != 0 && h_.takeSentSeq(op.ReqSeq)) return {};  // own send's echo
  switch (op.Type) {
    case 25:
    case 26:
    case 43: {
      if (!op.Message) return {};
      bool media = IsMedia(op.Message->ContentType);
      // Media sent from another device arrive twice: as 25 before the upload and as 43 after.
      if (op.Type == 25 && media) return {};
      if (op.Type == 43 && !media) return {};
      if (!h_.firstSeen(op.Message->ID)) return {};
      Wired w = h_.wire(*op.Message);
      std::string params = "{\"message\":";
      w.msg.appendJSON(params);
      params += '}';
      return Note{"message", std::move(params), op.Message->ID};
    }
    case 40: {
      return Note{"read", ChatMessageParams(op.Param1, op.Param2)};
    }
    case 55: {
      std::string p = "{";
      Member(p, "chatId", op.Param1);
      Member(p, "messageId", op.Param3);
      Member(p, "reader", op.Param2);
      p += '}';
      return Note{"receipt", std::move(p)};
    }
    case 64:
    case 65: {
      return Note{"unsend", ChatMessageParams(op.Param1, op.Param2)};
    }
    default:
      return Note{"chats", fmt::format("{{\"op\":{}}}", op.Type)};
  }
}

void PushListener::onOperation(const line::Operation& op) {
  if (std::optional<Note> n = noteOf(op)) h_.notifyRaw(n->method, std::move(n->params));
}

void PushListener::listen(const base::Context& ctx) {
  base::Duration backoff = kPushBackoffStart;
  while (!ctx.Done() && !h_.isLoggedOut()) {
    auto [cctx, cancel] = base::WithCancel(ctx);
    bool gotEvent = false;
    base::Error exception;
    std::string token = h_.token();
    h_.setLink("connecting");
    int64_t from = h_.store().Read([](const State& s) { return s.LocalRev; });
    h_.debug(fmt::format("push stream: connecting from revision {}", from));

    auto noteEvent = [&] {
      if (!gotEvent) {
        gotEvent = true;
        h_.debug("push stream: connected");
        h_.setLink("connected");
      }
    };
    auto operation = [&](const line::Operation& op) {
      if (ctx.Done()) return;
      std::optional<Note> note = noteOf(op);
      int64_t rev = 0;
      bool hasRev = line::text::ParseDecimal(op.Revision, &rev);
      // An account stopped while this was handled (opening a message may wait long for a key)
      // sends nothing for it and records no revision, so the next run delivers it again.
      // A message is recorded only once written: a run killed in between delivers it again at
      // its next start rather than never.
      whileLive(ctx, [&] {
        size_t recorded = 0;
        if (note) {
          h_.notifyRaw(note->method, std::move(note->params));
          if (!note->messageId.empty()) recorded = h_.delivered(note->messageId, hasRev ? rev : 0);
        }
        // Storing the revision empties the record; a disk that cannot take it is not pressed.
        bool full = recorded >= kDeliveredStoreAbove && !h_.store().unsaved();
        if (hasRev) setRev(rev, full);
      });
    };
    auto handler = [&, cancel = cancel](std::string_view event,
                                        std::string_view text) -> base::Error {
      noteEvent();
      if (event == "fullSync") {
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        int64_t next = 0;
        bool hasNext =
            j.is_object() && j.contains("nextRevision") && j["nextRevision"].is_string() &&
            line::text::ParseDecimal(j["nextRevision"].get_ref<const std::string&>(), &next) &&
            next > 0;
        whileLive(ctx, [&] {
          if (hasNext) setRev(next, true);
          h_.notifyRaw("chats", "{\"fullSync\":true}");
        });
      } else if (event == "operation") {
        base::Result<line::Operation> op = line::OperationFromJSON(text);
        if (!op.ok()) return {};
        operation(*op);
      } else if (event == "talkException") {
        exception = line::NewSSETalkException(text);
        cancel();
      }
      return {};
    };
    // An operation handed over decoded is the one its text would read back as.
    line::SSEOperationHandler decoded = [&](const line::Operation& op) -> base::Error {
      noteEvent();
      operation(op);
      return {};
    };
    base::Error err = h_.openStream(cctx, from, handler, decoded);
    cancel();
    if (ctx.Done()) {
      h_.debug("push stream: closed, the account stops");
      return;
    }
    if (exception) err = exception;
    bool idle = line::IsSSEIdleTimeout(err);
    if (line::IsAuthError(err)) {
      if (line::IsLoggedOut(err)) {
        h_.markLoggedOut(err);
        return;
      }
      if (base::Error r = h_.refresh(token))
        h_.log(fmt::format("push stream: refresh failed: {}", r.Text()));
    }
    if (gotEvent || idle) backoff = kPushBackoffStart;
    if (idle) {
      h_.debug("push stream: idle time-out, reconnecting at once");
      continue;
    }
    h_.log(fmt::format("push stream ended: {}", err.Text()));
    h_.setLink("offline");
    base::Duration wait = backoff + base::Duration(h_.randomUpTo(backoff.count() / 2));
    h_.debug(fmt::format("push stream: reconnecting in {}", base::FormatDuration(wait)));
    if (base::Sleep(ctx, wait)) return;
    backoff = std::min<base::Duration>(backoff * 2, kPushBackoffMax);
  }
}

void PushListener::health(const base::Context& ctx) {
  for (;;) {
    if (base::Sleep(ctx, kHealthInterval)) return;
    if (h_.isLoggedOut()) return;
    if (base::Error e = h_.checkProfile(ctx)) h_.log(fmt::format("health check: {}", e.Text()));
  }
}

}  // namespace ferrovane::bridge
