#pragma once
// One SOAP endpoint per service: reads a POSTed envelope, checks the UsernameToken digest when
// credentials are set, dispatches on the request element's local name and answers with a
// response envelope or a fault.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "http/types.h"
#include "soap/envelope.h"
#include "xml/bind.h"

namespace vcam::soap {

// A fault an operation words itself, beyond the InvalidArgVal kind of Outcome::Failure: its code,
// subcodes (broadest first, of soap/subcodes.h) and either a text or an element as its detail.
struct FaultAnswer {
  std::string code;  // "Sender" or "Receiver"
  std::string reason;
  std::string detail;
  xml::AnyRecord detailElement;
  std::vector<std::string_view> subcodes;
};

// What an operation returns: a response record (or none), or an error, which wins; or a fault of
// its own; or word that the operation answers later through the handle of Context::defer().
class Outcome {
 public:
  Outcome() = default;
  template <xml::NamedRecord R>
  Outcome(R record) : response_(std::move(record)) {}  // implicit: operations return records

  // `subcode` names the refused argument below ter:InvalidArgVal (one of soap/subcodes.h, which
  // outlive every Outcome); empty, the fault carries ter:InvalidArgVal alone.
  static Outcome Failure(std::string error, std::string_view subcode = {}) {
    Outcome o;
    o.error_ = Error(std::move(error));
    o.subcode_ = subcode;
    return o;
  }

  static Outcome Fault(FaultAnswer fault) {
    Outcome o;
    o.fault_ = std::make_shared<FaultAnswer>(std::move(fault));
    return o;
  }
  // An answer written once beforehand (prepareAnswer), sent as it is: for answers that never
  // change while serving, so that each request costs a copy of its bytes and nothing more.
  static Outcome Prepared(std::shared_ptr<const std::string> document) {
    Outcome o;
    o.prepared_ = std::move(document);
    return o;
  }
  // The operation took a handle from Context::defer() and completes the answer through it.
  static Outcome Deferred() {
    Outcome o;
    o.deferred_ = true;
    return o;
  }

  FaultAnswer* fault() { return fault_.get(); }
  bool deferred() const { return deferred_; }
  const std::string* prepared() const { return prepared_.get(); }
  const Error& error() const { return error_; }
  std::string_view subcode() const { return subcode_; }
  const xml::AnyRecord& response() const { return response_; }
  xml::AnyRecord takeResponse() { return std::move(response_); }

 private:
  xml::AnyRecord response_;
  Error error_;
  std::string_view subcode_;
  std::shared_ptr<FaultAnswer> fault_;
  std::shared_ptr<const std::string> prepared_;
  bool deferred_ = false;
};

using MessageHandler = std::function<Outcome(const xml::Element&)>;

// An answer given after the operation has returned: complete() writes the outcome as the endpoint
// writes every answer, envelope or fault, and sends it. Only the first call counts; a handle
// dropped unanswered ends its exchange without an answer.
class DeferredAnswer {
 public:
  DeferredAnswer() = default;
  explicit operator bool() const { return completion_ != nullptr; }
  void complete(Outcome outcome);

 private:
  friend class Context;
  explicit DeferredAnswer(std::shared_ptr<http::Completion> completion)
      : completion_(std::move(completion)) {}
  std::shared_ptr<http::Completion> completion_;
};

// What an operation may read of its exchange besides the request element.
class Context {
 public:
  Context() = default;

  // The local address the request arrived on.
  boost::asio::ip::address arrival;
  // The request's path, for operations at addresses made at run time; empty when an operation is
  // called directly.
  std::string_view path;

  // Takes the answer out of the endpoint's hands: the operation returns Outcome::Deferred() and
  // completes the handle when it can. An empty handle when no connection stands behind the
  // request (an operation called directly).
  DeferredAnswer defer() const;

 private:
  friend class Handler;  // the endpoint makes one per exchange
  Context(const boost::asio::ip::address& arrival, std::string_view path, http::Response* exchange)
      : arrival(arrival), path(path), exchange_(exchange) {}
  http::Response* exchange_ = nullptr;
};

// An operation that reads its Context: those that write addresses into their answers.
using ContextHandler = std::function<Outcome(const xml::Element&, const Context&)>;

// Reads a request record from the request element by the reading rules.
template <xml::Record R>
Result<R> unmarshalBody(const xml::Element& body) {
  R record;
  if (Error e = xml::unmarshal(body, record)) return e;
  return record;
}

// The error operations return when their request record does not read.
inline Outcome invalidRequest(const Error& e) {
  return Outcome::Failure("invalid request: " + e.message());
}

// A request the client must change: a sender's fault under ter:InvalidArgVal and `subcode`,
// `detail` saying why.
Outcome senderFault(std::string reason, std::string detail, std::string_view subcode);

// Whether an action needs the UsernameToken digest when credentials are set. `Exempt` is for
// requests a client must make before it can authenticate at all (reading the device clock).
enum class Authentication { Required, Exempt };

class Handler {
 public:
  Handler(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  // A second registration under the same action replaces the first.
  void RegisterHandler(std::string action, MessageHandler handler,
                       Authentication policy = Authentication::Required) {
    handlers_[std::move(action)] = Action{std::move(handler), nullptr, policy};
  }
  void RegisterHandler(std::string action, ContextHandler handler,
                       Authentication policy = Authentication::Required) {
    handlers_[std::move(action)] = Action{nullptr, std::move(handler), policy};
  }

  void ServeHTTP(const http::Request& r, http::Response& w) const;

  bool authenticate(const Envelope& envelope) const;

 private:
  // One of the two handlers is set.
  struct Action {
    MessageHandler handler;
    ContextHandler withContext;
    Authentication policy = Authentication::Required;
  };
  // Looked up by string_view, so that the action is not copied to find its operation.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string username_;
  std::string password_;
  std::unordered_map<std::string, Action, NameHash, std::equal_to<>> handlers_;
};

std::shared_ptr<Handler> NewHandler(std::string username, std::string password);

// The local name of the first start tag of an XML text, or empty.
std::string extractAction(std::string_view bodyXML);

void sendResponse(http::Response& w, xml::AnyRecord response);
// An operation's outcome as the endpoint answers it: its fault, its error as a fault, its prepared
// document, or the envelope of its record.
void sendOutcome(http::Response& w, Outcome outcome);
// The whole answer document sendResponse writes for `response`, for Outcome::Prepared.
std::shared_ptr<const std::string> prepareAnswer(xml::AnyRecord response);
// `subcodes` are the ONVIF subcodes, the broadest first ("ter:InvalidArgVal", "ter:NoProfile").
void sendFault(http::Response& w, std::string code, std::string reason, std::string detail,
               const std::vector<std::string_view>& subcodes = {});
void sendFault(http::Response& w, FaultAnswer answer);

// The tree's one Base64 codec lives in common, shared with HTTP Basic authentication.
using vcam::decodeBase64;
using vcam::encodeBase64;

}  // namespace vcam::soap
