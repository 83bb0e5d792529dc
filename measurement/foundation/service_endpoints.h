// The servers the measurement library talks to, as base URLs ("scheme://host[:port]") to which the
// callers append their paths ("/a", "/config/app/...", "/sdk-exp", ...).
//
// No service is part of this system, so the built-in hosts are neutral placeholders named after
// this project under the reserved ".invalid" domain: nothing leaves the device until the app (or a
// developer, through $MARROW_VELLUM_MEASUREMENT_SERVICES, one base URL for every service) names
// real ones. Tests point every service at the loopback server with setCurrent().
#ifndef MEASUREMENT_FOUNDATION_SERVICE_ENDPOINTS_H_
#define MEASUREMENT_FOUNDATION_SERVICE_ENDPOINTS_H_

#include <optional>
#include <string>
#include <string_view>

struct APMServiceEndpoints {
  // Uploads, configuration and attribution.
  std::string analyticsServicesBaseURL = "https://measurement.marrow-vellum.invalid";
  // Uploads while the app-data consent status asks for the separate host.
  std::string trackingConsentServicesBaseURL = "https://measurement-consent.marrow-vellum.invalid";
  // Experiment snapshots.
  std::string experimentServiceBaseURL = "https://experiments.marrow-vellum.invalid";
  // Deferred deep links.
  std::string adServicesBaseURL = "https://deep-links.marrow-vellum.invalid";

  // The endpoints in force: those installed with setCurrent(), else one base URL from the
  // environment for every service, else the built-in ones.
  static APMServiceEndpoints current();
  static void setCurrent(std::optional<APMServiceEndpoints> endpoints);
  // Every service at one base URL (the loopback server in tests).
  static APMServiceEndpoints allAt(std::string_view baseURL);

  // The host of a base URL, for reachability checks; "" when it does not parse.
  static std::string hostOf(std::string_view baseURL);

  bool operator==(const APMServiceEndpoints&) const = default;
};

#endif  // MEASUREMENT_FOUNDATION_SERVICE_ENDPOINTS_H_
