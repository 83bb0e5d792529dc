/*
 * Builds the context one matching run shares, keeping the given network object, serial queue and
 * store (the store may be null) and reading the app's bundle id and short version from the main
 * bundle once, at creation.
 */
#include "measurement/zir/context.h"

#include <utility>

#include "platform/foundation/bundle_info.h"

std::shared_ptr<ZIRContext> ZIRContext::initWithNetwork(
    std::shared_ptr<VUZAvavodu> network, platform::dispatch::QueuePtr serialQueue,
    std::shared_ptr<ZIRConversionStore> conversionStore) {
  std::shared_ptr<ZIRContext> context(new ZIRContext());
  context->network_ = std::move(network);
  context->serialQueue_ = std::move(serialQueue);
  context->conversionStore_ = std::move(conversionStore);
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  context->bundleID_ = bundle.identifier();
  context->appVersion_ = bundle.shortVersion();
  return context;
}
