// BoringSSL (the library's digests) and an HTTPS request over libcurl's GnuTLS live in one process:
// the request goes to a local TLS server whose self-signed certificate is trusted through the
// network object's CA setting, at the base URL the services setting names.
#include <memory>
#include <optional>
#include <string>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/service_endpoints.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"

namespace {

class HttpsInProcessTest : public platform::dispatch::ManualRuntimeFixture {};

TEST_F(HttpsInProcessTest, DigestAndVerifiedRequestTogether) {
  testing_support::LoopbackServer::Options options;
  options.tls = true;
  auto server = testing_support::LoopbackServer::start(options).value();
  server->setReply("/a", testing_support::Reply(204));
  APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server->baseUrl()));

  const APMServiceEndpoints endpoints = APMServiceEndpoints::current();
  auto network = VUZAvavodu::initWithReachabilityHost(
      APMServiceEndpoints::hostOf(endpoints.analyticsServicesBaseURL));
  network->setCACertificatesFile(server->certificatePath());
  std::string digest = apm_MD5Data("abc");  // BoringSSL

  int calls = 0;
  std::optional<VUZHTTPResponse> response;
  absl::Status error;
  network->postURL(
      endpoints.analyticsServicesBaseURL + "/a", digest,
      platform::dispatch::makeSerialQueue("completions"), false,
      [&](const std::optional<VUZHTTPResponse>& r, const std::string&, const absl::Status& e) {
        ++calls;
        response = r;
        error = e;
      });
  runtime_->runUntilIdle();
  APMServiceEndpoints::setCurrent(std::nullopt);
  EXPECT_TRUE(network->isNetworkConnected());
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(error.ok()) << error;
  EXPECT_EQ(response->statusCode, kVUZAvavoduHTTPStatusNoContent);
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].body, digest);
  EXPECT_EQ(apm_64LSBMD5(server->requests()[0].body), apm_64LSBMD5(digest));
}

}  // namespace
