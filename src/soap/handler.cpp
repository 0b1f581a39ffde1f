#include "soap/handler.h"

#include <malloc.h>

#include <mutex>
#include <unordered_map>

#include <utility>

#include "common/credentials.h"
#include "soap/subcodes.h"
#include "xml/reader.h"

namespace vcam::soap {
namespace {

constexpr std::string_view kSoapContentType = "application/soap+xml; charset=utf-8";

// Typical answers are a few kilobytes; one reservation covers nearly all of them.
constexpr std::size_t kAnswerReserve = 4096;

void sendEnvelope(http::Response& w, const Envelope& envelope, int status) {
  w.body.clear();
  w.body.reserve(kAnswerReserve);
  xml::marshalDocument(w.body, envelope);
  w.set("Content-Type", kSoapContentType);
  w.status = status;
}

// Over this size a request's trees and buffers are big enough that the allocator should hand
// their pages back once the request is answered, rather than keep them for the next one.
constexpr std::size_t kTrimAfter = 64 * 1024;

struct TrimAfterLarge {
  std::size_t size;
  ~TrimAfterLarge() {
    if (size > kTrimAfter) malloc_trim(0);
  }
};

// The user name a refused request's token named, for the request log; none without a token.
std::optional<std::string> triedUser(const Envelope& envelope) {
  if (!envelope.Header || !envelope.Header->Security || !envelope.Header->Security->UsernameToken)
    return std::nullopt;
  return std::string(envelope.Header->Security->UsernameToken->Username);
}

// Each thread hands the same table to one request after another, so that a typical request builds
// its tree without allocating; a table still held (an envelope kept beyond its request) or grown
// for a large document is left to its holder and a fresh one is made.
constexpr std::size_t kReuseTableUpTo = 16 * 1024;

std::shared_ptr<xml::Document> documentFor(std::size_t size) {
  thread_local std::shared_ptr<xml::Document> spare;
  if (size > kReuseTableUpTo) return std::make_shared<xml::Document>();
  if (!spare || spare.use_count() > 1) spare = std::make_shared<xml::Document>();
  return spare;
}

}  // namespace

Result<Envelope> readEnvelope(std::string_view document, const BodyGate& gate) {
  std::shared_ptr<xml::Document> read = documentFor(document.size());
  xml::Shape shape;
  if (gate) {
    shape.gated = xml::Name{kEnvelopeNamespace, "Body"};
    shape.keepChildren = [&gate](xml::Element readSoFar, xml::Name first) {
      Envelope head;
      // An envelope that does not bind fails the whole reading below; its Body is not needed.
      return !xml::unmarshal(readSoFar, head) && gate(head, first.Local);
    };
  }
  if (Error e = xml::parse(document, *read, shape)) return e;
  Envelope envelope;
  if (Error e = xml::unmarshal(read->root(), envelope)) return e;
  // The request element and the token's parts stay in the document they were read into, which
  // the envelope keeps.
  envelope.Body.Content.keep(std::move(read));
  return envelope;
}

std::shared_ptr<Handler> NewHandler(std::string username, std::string password) {
  return std::make_shared<Handler>(std::move(username), std::move(password));
}

std::string extractAction(std::string_view bodyXML) { return xml::firstStartTagLocalName(bodyXML); }

void sendResponse(http::Response& w, xml::AnyRecord response) {
  Envelope envelope;
  if (response) envelope.Body.Content = xml::Content(std::move(response));
  sendEnvelope(w, envelope, 200);
}

std::shared_ptr<const std::string> prepareAnswer(xml::AnyRecord response) {
  Envelope envelope;
  if (response) envelope.Body.Content = xml::Content(std::move(response));
  std::string document;
  xml::marshalDocument(document, envelope);
  // The same document is held once: a fleet's cameras of one template list the same profiles.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<const std::string>> held;
  std::lock_guard lock(mutex);
  std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = held[document];
  if (auto shared = slot.lock()) return shared;
  auto made = std::make_shared<const std::string>(std::move(document));
  slot = made;
  return made;
}

// An operation's outcome as the endpoint answers it: its fault, its error as a fault, or the
// envelope of its record.
void sendOutcome(http::Response& w, Outcome outcome) {
  if (FaultAnswer* fault = outcome.fault()) {
    sendFault(w, std::move(*fault));
    return;
  }
  if (outcome.error()) {
    std::vector<std::string_view> subcodes{ter::kInvalidArgVal};
    if (!outcome.subcode().empty()) subcodes.push_back(outcome.subcode());
    sendFault(w, "Receiver", "Handler error", outcome.error().message(), subcodes);
    return;
  }
  if (const std::string* prepared = outcome.prepared()) {
    w.body.assign(*prepared);
    w.set("Content-Type", kSoapContentType);
    w.status = 200;
    return;
  }
  sendResponse(w, outcome.takeResponse());
}

Outcome senderFault(std::string reason, std::string detail, std::string_view subcode) {
  return Outcome::Fault(FaultAnswer{
      .code = "Sender",
      .reason = std::move(reason),
      .detail = std::move(detail),
      .detailElement = {},
      .subcodes = {ter::kInvalidArgVal, subcode},
  });
}

void sendFault(http::Response& w, std::string code, std::string reason, std::string detail,
               const std::vector<std::string_view>& subcodes) {
  if (w.note) w.note->reason = reason;
  Envelope envelope;
  Fault& fault = envelope.Body.Fault.emplace();
  fault.Code.Value = std::move(code);
  fault.Reason.Text.Text = std::move(reason);
  fault.Detail = std::move(detail);
  // Each further subcode nests inside the one before it.
  FaultSubcode* level = nullptr;
  for (std::string_view subcode : subcodes) {
    level = level ? &level->Subcode.emplace_back() : &fault.Code.Subcode.emplace();
    level->Value = subcode;
  }
  sendEnvelope(w, envelope, 500);
}

void sendFault(http::Response& w, FaultAnswer answer) {
  if (w.note) w.note->reason = answer.reason;
  Envelope envelope;
  Fault& fault = envelope.Body.Fault.emplace();
  fault.Code.Value = std::move(answer.code);
  fault.Reason.Text.Text = std::move(answer.reason);
  if (answer.detailElement) {
    fault.DetailElement.emplace().Content = xml::Content(std::move(answer.detailElement));
  } else {
    fault.Detail = std::move(answer.detail);
  }
  FaultSubcode* level = nullptr;
  for (std::string_view subcode : answer.subcodes) {
    level = level ? &level->Subcode.emplace_back() : &fault.Code.Subcode.emplace();
    level->Value = subcode;
  }
  sendEnvelope(w, envelope, 500);
}

namespace {}  // namespace

void Handler::ServeHTTP(const http::Request& r, http::Response& w) const {
  if (r.method != "POST") {
    http::plainError(w, "Method not allowed", 405);
    return;
  }
  const TrimAfterLarge trim{r.body.size()};
  if (r.bodyError) {
    sendFault(w, "Receiver", "Failed to read request body", r.bodyError.message(),
              {ter::kOutofMemory});
    return;
  }
  // With credentials set, the token is checked as the Body's first element starts (the Header
  // precedes it), in the one reading: a request refused on its token has its Body read for
  // well-formedness only, and no tree of it is built.
  const bool credentials = credentialsSet(username_, password_);
  struct Gate {
    const Handler* handler;
    http::Response* w;
    bool asked = false;
    bool passed = false;
    std::string_view action;  // in `actionChars`: the parser's own name does not last
    std::optional<std::string> refusedUser;  // for the request log, when the token is refused
  };
  // Reused, so that an action name too long to sit inside a string costs no allocation.
  thread_local std::string actionChars;
  Gate gate{this, &w, false, false, {}, {}};
  // One pointer captured: the function holds it without allocating.
  const auto checkToken = [g = &gate](const Envelope& head, std::string_view action) {
    actionChars.assign(action);
    g->asked = true;
    g->action = actionChars;
    auto it = g->handler->handlers_.find(action);
    const bool exempt =
        it != g->handler->handlers_.end() && it->second.policy == Authentication::Exempt;
    g->passed = exempt || g->handler->authenticate(head);
    if (g->w->note && !g->passed) g->refusedUser = triedUser(head);
    return g->passed;
  };
  Result<Envelope> read =
      credentials ? readEnvelope(r.body, BodyGate(checkToken)) : readEnvelope(r.body);
  if (read && gate.asked && read->Body.Content.element() &&
      read->Body.Content.element()->local() != gate.action) {
    // The action is not the Body's first element the question was put for (an envelope of
    // several Bodies): read again whole and decide on the action the envelope ends with.
    gate.asked = false;
    read = readEnvelope(r.body);
  }
  if (!read) {
    sendFault(w, "Sender", "Invalid SOAP envelope", read.error().message(), {ter::kWellFormed});
    return;
  }
  // The request element is held with its names resolved, so it needs no writing out and reading
  // again: its local name is the action.
  const xml::Element* request = read->Body.Content.element();
  std::string_view action = request ? request->local() : std::string_view();
  if (w.note) w.note->subject = action;

  auto it = handlers_.find(action);
  const Action* found = it == handlers_.end() ? nullptr : &it->second;
  const bool exempt = found && found->policy == Authentication::Exempt;
  const bool authorized =
      !credentials || exempt || (gate.asked ? gate.passed : authenticate(*read));
  if (!authorized) {
    // The user name tried, never the password, digest or nonce: "-" when no token was sent.
    if (w.note)
      w.note->fields.push_back(
          {"user", gate.asked ? std::move(gate.refusedUser) : triedUser(*read)});
    sendFault(w, "Sender", "Authentication failed", "Invalid username or password",
              {ter::kNotAuthorized});
    return;
  }
  if (action.empty()) {
    sendFault(w, "Sender", "Unknown action", "Could not determine request action",
              {ter::kUnknownAction});
    return;
  }
  if (!found) {
    sendFault(w, "Receiver", "Action not supported",
              "No handler for action: " + std::string(action), {ter::kActionNotSupported});
    return;
  }
  Outcome outcome = found->handler
                        ? found->handler(*request)
                        : found->withContext(*request, Context{r.localAddress, r.path, &w});
  if (outcome.deferred()) return;
  sendOutcome(w, std::move(outcome));
}

DeferredAnswer Context::defer() const {
  return exchange_ ? DeferredAnswer(exchange_->defer()) : DeferredAnswer();
}

void DeferredAnswer::complete(Outcome outcome) {
  if (!completion_) return;
  http::Response w;
  sendOutcome(w, std::move(outcome));
  std::exchange(completion_, nullptr)->complete(std::move(w));
}

}  // namespace vcam::soap
