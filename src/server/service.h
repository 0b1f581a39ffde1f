#pragma once
// A service's table of operations: one row per SOAP action, from which its endpoint is built.
// Adding an operation to a service is its records, its handler and one row.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/config.h"
#include "soap/handler.h"

namespace vcam {

// A row's operation: most take the request element alone; those that write addresses into their
// answers also take the exchange's soap::Context. A row names either kind of function.
template <class Service>
class Operation {
 public:
  using Plain = soap::Outcome (*)(Service&, const xml::Element&);
  using WithContext = soap::Outcome (*)(Service&, const xml::Element&, const soap::Context&);

  constexpr Operation(Plain f) : plain_(f) {}              // implicit: rows name the function
  constexpr Operation(WithContext f) : withContext_(f) {}  // implicit: rows name the function

  Plain plain() const { return plain_; }
  WithContext withContext() const { return withContext_; }

  soap::Outcome operator()(Service& service, const xml::Element& request,
                           const soap::Context& context = {}) const {
    return plain_ ? plain_(service, request) : withContext_(service, request, context);
  }

 private:
  Plain plain_ = nullptr;
  WithContext withContext_ = nullptr;
};

template <class Service>
struct Row {
  std::string_view action;
  Operation<Service> handle;
  soap::Authentication policy = soap::Authentication::Required;
};

// An endpoint with the configured credentials that serves every row of `rows` on `service`.
template <class Service>
std::shared_ptr<soap::Handler> endpointFor(Service& service, std::span<const Row<Service>> rows,
                                           const Config& config) {
  auto endpoint = soap::NewHandler(config.Username, config.Password);
  for (const Row<Service>& row : rows) {
    if (auto handle = row.handle.plain()) {
      endpoint->RegisterHandler(
          std::string(row.action),
          [&service, handle](const xml::Element& r) { return handle(service, r); }, row.policy);
    } else {
      endpoint->RegisterHandler(
          std::string(row.action),
          [&service, handle = row.handle.withContext()](
              const xml::Element& r, const soap::Context& c) { return handle(service, r, c); },
          row.policy);
    }
  }
  return endpoint;
}

// The row for `action`, called directly; for benchmarks and tests that measure one operation.
template <class Service>
soap::Outcome invoke(Service& service, std::span<const Row<Service>> rows, std::string_view action,
                     const xml::Element& request) {
  for (const Row<Service>& row : rows)
    if (row.action == action) return row.handle(service, request);
  return soap::Outcome::Failure("no such action: " + std::string(action));
}

}  // namespace vcam
