#include "soap/handler.h"

#include <malloc.h>

#include "soap/subcodes.h"
#include "xml/reader.h"

namespace vcam::soap {
namespace {

// Bodies from this size on are read twice with credentials set (see ServeHTTP); every real
// ONVIF request is far smaller.
constexpr std::size_t kGuardedReadingFrom = 16 * 1024;

constexpr std::string_view kSoapContentType = "application/soap+xml; charset=utf-8";

// Typical answers are a few kilobytes; one reservation covers nearly all of them.
constexpr std::size_t kAnswerReserve = 4096;

void sendEnvelope(http::Response& w, const Envelope& envelope, int status) {
  w.body.clear();
  w.body.reserve(kAnswerReserve);
  xml::marshalDocument(w.body, envelope);
  w.set("Content-Type", std::string(kSoapContentType));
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

}  // namespace

Result<Envelope> readEnvelope(std::string_view document, Reading reading) {
  auto read = std::make_shared<xml::Document>();
  xml::Shape shape;
  if (reading == Reading::Names) shape.hollow = xml::Name{kEnvelopeNamespace, "Body"};
  if (Error e = xml::parse(document, *read, shape)) return e;
  Envelope envelope;
  if (Error e = xml::unmarshal(read->root(), envelope)) return e;
  // The request element stays in the document it was read into, which the envelope keeps.
  if (envelope.Body.Content.element()) envelope.Body.Content.keep(std::move(read));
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

void sendFault(http::Response& w, std::string code, std::string reason, std::string detail,
               const std::vector<std::string_view>& subcodes) {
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
  // With credentials set, no tree of a large Body is built until the token has passed: the first
  // reading checks the whole document but keeps only the names of the Body's elements. A small
  // body is read whole at once: its tree costs a few hundred KiB at most, whatever its shape,
  // and a second reading would cost every authenticated request a second parse.
  const bool credentials = !username_.empty() && !password_.empty();
  const bool guarded = credentials && r.body.size() >= kGuardedReadingFrom;
  Result<Envelope> read = readEnvelope(r.body, guarded ? Reading::Names : Reading::Whole);
  if (!read) {
    sendFault(w, "Sender", "Invalid SOAP envelope", read.error().message(), {ter::kWellFormed});
    return;
  }
  // The request element is held with its names resolved, so it needs no writing out and reading
  // again: its local name is the action.
  const xml::Element* request = read->Body.Content.element();
  std::string_view action = request ? request->local() : std::string_view();

  auto it = handlers_.find(action);
  const Action* found = it == handlers_.end() ? nullptr : &it->second;
  const bool exempt = found && found->policy == Authentication::Exempt;
  if (credentials && !exempt && !authenticate(*read)) {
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
  if (guarded) {
    read = readEnvelope(r.body);
    request = read ? read->Body.Content.element() : nullptr;
    if (!request) {
      sendFault(w, "Sender", "Invalid SOAP envelope",
                read ? "no request element" : read.error().message(), {ter::kWellFormed});
      return;
    }
  }
  Outcome outcome = found->handler ? found->handler(*request)
                                   : found->withContext(*request, Context{r.localAddress});
  if (outcome.error()) {
    std::vector<std::string_view> subcodes{ter::kInvalidArgVal};
    if (!outcome.subcode().empty()) subcodes.push_back(outcome.subcode());
    sendFault(w, "Receiver", "Handler error", outcome.error().message(), subcodes);
    return;
  }
  sendResponse(w, outcome.takeResponse());
}

}  // namespace vcam::soap
