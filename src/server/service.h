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

template <class Service>
struct Row {
  std::string_view action;
  soap::Outcome (*handle)(Service&, const xml::Element&);
  soap::Authentication policy = soap::Authentication::Required;
};

// An endpoint with the configured credentials that serves every row of `rows` on `service`.
template <class Service>
std::shared_ptr<soap::Handler> endpointFor(Service& service, std::span<const Row<Service>> rows,
                                           const Config& config) {
  auto endpoint = soap::NewHandler(config.Username, config.Password);
  for (const Row<Service>& row : rows) {
    endpoint->RegisterHandler(
        std::string(row.action),
        [&service, handle = row.handle](const xml::Element& r) { return handle(service, r); },
        row.policy);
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
