// Reading and writing SOAP messages, each beside a bare expat parse of the same bytes.

#include <benchmark/benchmark.h>
#include <expat.h>

#include "http/types.h"
#include "server/impl.h"
#include "soap/envelope.h"
#include "soap/handler.h"
#include "xml/reader.h"

namespace {

// A typical authenticated request, about 1.5 KB.
const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
    "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
    "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
    "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
    "<wsse:UsernameToken wsu:Id=\"UsernameToken-5A6F1B2C3D4E5F60718293A4B5C6D7E8\">"
    "<wsse:Username>admin</wsse:Username>"
    "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">tuOSpGlFlIXsozq4HFNeeGeFLEI=</"
    "wsse:Password>"
    "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">LKqI6G/AikKCQrN0zqZFlg==</"
    "wsse:Nonce>"
    "<wsu:Created>2026-12-21T10:00:00.000Z</wsu:Created>"
    "</wsse:UsernameToken></wsse:Security></s:Header>"
    "<s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<AbsoluteMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
    "<ProfileToken>profile_0</ProfileToken>"
    "<Position><tt:PanTilt x=\"0.25\" y=\"-0.5\" "
    "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/>"
    "<tt:Zoom x=\"0.75\" "
    "space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/>"
    "</Position>"
    "<Speed><tt:PanTilt x=\"1\" y=\"1\" "
    "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace\"/>"
    "<tt:Zoom x=\"1\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace\"/>"
    "</Speed>"
    "</AbsoluteMove></s:Body></s:Envelope>";

struct Vector2D {
  double X = 0, Y = 0;
  std::string Space;
  static constexpr auto xmlFields =
      std::tuple{vcam::xml::attribute("x", &Vector2D::X), vcam::xml::attribute("y", &Vector2D::Y),
                 vcam::xml::attribute("space", &Vector2D::Space, vcam::xml::omitEmpty)};
};
struct Vector1D {
  double X = 0;
  std::string Space;
  static constexpr auto xmlFields =
      std::tuple{vcam::xml::attribute("x", &Vector1D::X),
                 vcam::xml::attribute("space", &Vector1D::Space, vcam::xml::omitEmpty)};
};
struct PTZVector {
  std::optional<Vector2D> PanTilt;
  std::optional<Vector1D> Zoom;
  static constexpr auto xmlFields = std::tuple{vcam::xml::element("PanTilt", &PTZVector::PanTilt),
                                               vcam::xml::element("Zoom", &PTZVector::Zoom)};
};
struct AbsoluteMove {
  static constexpr vcam::xml::Name xmlName{vcam::soap::kPTZNamespace, "AbsoluteMove"};
  std::string ProfileToken;
  PTZVector Position, Speed;
  static constexpr auto xmlFields =
      std::tuple{vcam::xml::element("ProfileToken", &AbsoluteMove::ProfileToken),
                 vcam::xml::element("Position", &AbsoluteMove::Position),
                 vcam::xml::element("Speed", &AbsoluteMove::Speed)};
};

// A bare expat parse: namespace processing on, no handlers.
void expatParse(const std::string& doc) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
  benchmark::DoNotOptimize(XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1));
  XML_ParserFree(p);
}

void BM_ExpatParseRequest(benchmark::State& state) {
  for (auto _ : state) expatParse(kRequest);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest.size()));
}
BENCHMARK(BM_ExpatParseRequest);

void BM_ReadAndBindRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto envelope = vcam::soap::readEnvelope(kRequest);
    AbsoluteMove move;
    benchmark::DoNotOptimize(vcam::xml::unmarshal(*envelope->Body.Content.element(), move));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest.size()));
}
BENCHMARK(BM_ReadAndBindRequest);

// With credentials set the endpoint puts its question as the Body starts: the Header is bound
// once for it, then the whole envelope again.
void BM_ReadGatedAndBind(benchmark::State& state) {
  for (auto _ : state) {
    auto envelope = vcam::soap::readEnvelope(
        kRequest, [](const vcam::soap::Envelope& head, auto) { return head.Header.has_value(); });
    AbsoluteMove move;
    benchmark::DoNotOptimize(vcam::xml::unmarshal(*envelope->Body.Content.element(), move));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest.size()));
}
BENCHMARK(BM_ReadGatedAndBind);

// The largest answer: the default three-profile GetProfiles.
std::string getProfilesAnswer() {
  auto server = vcam::New();
  vcam::xml::Document request;
  vcam::xml::parse("<GetProfiles/>", request);
  vcam::http::Response w;
  vcam::soap::sendResponse(w, vcam::invoke(server->impl().media, vcam::MediaService::rows(),
                                           "GetProfiles", request.root())
                                  .takeResponse());
  return w.body;
}

void BM_WriteGetProfiles(benchmark::State& state) {
  auto server = vcam::New();
  vcam::xml::Document request;
  vcam::xml::parse("<GetProfiles/>", request);
  std::size_t bytes = 0;
  for (auto _ : state) {
    vcam::http::Response w;
    vcam::soap::sendResponse(w, vcam::invoke(server->impl().media, vcam::MediaService::rows(),
                                             "GetProfiles", request.root())
                                    .takeResponse());
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteGetProfiles);

void BM_ExpatParseGetProfiles(benchmark::State& state) {
  const std::string doc = getProfilesAnswer();
  for (auto _ : state) expatParse(doc);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ExpatParseGetProfiles);

}  // namespace
