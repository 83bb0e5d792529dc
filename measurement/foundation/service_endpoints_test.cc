/*
 * Covers how the service endpoints are resolved (defaults, environment, installed override) and
 * the facts read from the main bundle: the extension and sandbox receipt checks and the service
 * configuration file. Both tests change process-wide state: the override and the main bundle. Each
 * test puts that state back before it returns.
 */
#include "measurement/foundation/service_endpoints.h"

#include <cstdlib>
#include <fstream>

#include "gtest/gtest.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/service_file.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/property_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

// Steps through every source current() can draw from, in order of precedence, and checks that
// clearing the override restores the defaults.
TEST(ServiceEndpointsTest, PlaceholdersUntilTheAppNamesServers) {
  APMServiceEndpoints defaults = APMServiceEndpoints::current();
  EXPECT_EQ(defaults, APMServiceEndpoints());
  EXPECT_EQ(APMServiceEndpoints::hostOf(defaults.analyticsServicesBaseURL),
            "measurement.marrow-vellum.invalid");
  EXPECT_EQ(APMServiceEndpoints::hostOf(defaults.trackingConsentServicesBaseURL),
            "measurement-consent.marrow-vellum.invalid");
  EXPECT_EQ(APMServiceEndpoints::hostOf(defaults.experimentServiceBaseURL),
            "experiments.marrow-vellum.invalid");
  EXPECT_EQ(APMServiceEndpoints::hostOf(defaults.adServicesBaseURL),
            "deep-links.marrow-vellum.invalid");

  {
    // The trailing slash here checks that allAt strips it before callers append paths.
    testing_support::ScopedEnv services("MARROW_VELLUM_MEASUREMENT_SERVICES",
                                        "https://measure.example.org/");
    EXPECT_EQ(APMServiceEndpoints::current().experimentServiceBaseURL,
              "https://measure.example.org");
    // This text has no parseable host, so the environment is ignored and the built-in endpoints
    // come back.
    services.set("MARROW_VELLUM_MEASUREMENT_SERVICES", "not a url");
    EXPECT_EQ(APMServiceEndpoints::current(), APMServiceEndpoints());
  }

  // An installed override wins over the environment.
  APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt("http://127.0.0.1:8080"));
  EXPECT_EQ(APMServiceEndpoints::current().adServicesBaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(APMServiceEndpoints::hostOf("http://127.0.0.1:8080"), "127.0.0.1");
  // The override is process-wide, so it is cleared here to keep it from leaking into later tests.
  APMServiceEndpoints::setCurrent(std::nullopt);
  EXPECT_EQ(APMServiceEndpoints::current(), APMServiceEndpoints());
  // "::" does not parse as a URL, so hostOf returns an empty host.
  EXPECT_EQ(APMServiceEndpoints::hostOf("::"), "");
}

TEST(BundleFactsTest, ExtensionSandboxReceiptAndServiceFile) {
  testing_support::TempDir folder;
  std::filesystem::path app = folder / "Vault.app";
  std::filesystem::create_directories(app / "StoreKit");
  // The bundle has a StoreKit directory but no receipt file yet, and no service file, so every
  // check starts out false or nullopt.
  platform::BundleInfo::setMain(platform::BundleInfo(app, {}));
  EXPECT_FALSE(APMAEU::isAEX());
  EXPECT_FALSE(APMAEU::isASRS());
  EXPECT_EQ(APMDuruziServiceFileUtil::duruziServiceInfoPlistPath(), std::nullopt);
  EXPECT_EQ(APMDuruziServiceFileUtil::dictionaryFromDuruziServiceInfoPlist(), std::nullopt);

  // Creating this file alone makes isASRS true. Its contents are not examined here.
  std::ofstream(app / "StoreKit" / "sandboxReceipt") << "receipt";
  EXPECT_TRUE(APMAEU::isASRS());
  platform::Value::Dictionary service = {{"DURUZI_APP_ID", platform::Value("1:123:ios:abc")}};
  ASSERT_TRUE(platform::writePropertyListFile(app / "DuruziService-Info.plist",
                                              platform::Value(service),
                                              platform::PropertyListFormat::kXml)
                  .ok());
  // The dictionary read back must equal what was written.
  EXPECT_EQ(APMDuruziServiceFileUtil::dictionaryFromDuruziServiceInfoPlist(), service);

  // Only the path changes; the directory is never created, yet a path ending in ".appex" makes
  // isAEX true.
  platform::BundleInfo::setMain(platform::BundleInfo(folder / "Widget.appex", {}));
  EXPECT_TRUE(APMAEU::isAEX());
  // Resets the main bundle so later tests do not see this temporary one.
  platform::BundleInfo::setMain(std::nullopt);
}

}  // namespace
