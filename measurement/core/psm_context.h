// The state of the controller's on-device measurement exchanges, kept by APMMeasurement and used
// only on its worker queue.
//
// APMPSMContext holds one private-set-membership exchange: the client that built the request and
// reads the answer, whether a request is on the wire or waits for an upload to end, the exchanges
// started in this run, the failed attempts of the current one, its retry alarm and its own network
// object. APMGroupContext holds the group-ID exchange: its client and network object. The on-device
// conversion library reads and sets the membership client through the accessors.
#ifndef MEASUREMENT_CORE_PSM_CONTEXT_H_
#define MEASUREMENT_CORE_PSM_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "measurement/foundation/alarm.h"
#include "platform/host/membership_interop.h"
#include "platform/utilities/network.h"

class APMPSMContext {
 public:
  using Client = std::shared_ptr<APMPrivateSetMembershipClient>;

  const Client& PSMClient() const { return PSMClient_; }
  void setPSMClient(Client client) { PSMClient_ = std::move(client); }
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  void setIsPSMRequestInProgress(bool value) { isPSMRequestInProgress_ = value; }
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  void setIsPSMRequestPostponed(bool value) { isPSMRequestPostponed_ = value; }
  // Newer user data arrived while the request was on the wire: the request is for the previous
  // user, so a failure ends it instead of retrying it.
  bool isPSMRequestSuperseded() const { return isPSMRequestSuperseded_; }
  void setIsPSMRequestSuperseded(bool value) { isPSMRequestSuperseded_ = value; }
  int32_t PSMStartCount() const { return PSMStartCount_; }
  void setPSMStartCount(int32_t count) { PSMStartCount_ = count; }
  int32_t PSMRetryCount() const { return PSMRetryCount_; }
  void setPSMRetryCount(int32_t count) { PSMRetryCount_ = count; }
  // Null until the first retry is armed.
  APMAlarm* PSMRetryAlarm() const { return PSMRetryAlarm_.get(); }
  void setPSMRetryAlarm(std::unique_ptr<APMAlarm> alarm) { PSMRetryAlarm_ = std::move(alarm); }
  // Seconds since 1970 of the session start that began the exchange; 0 for one from user data.
  double sessionStartTimestamp() const { return sessionStartTimestamp_; }
  void setSessionStartTimestamp(double seconds) { sessionStartTimestamp_ = seconds; }
  const std::shared_ptr<VUZAvavodu>& network() const { return network_; }
  void setNetwork(std::shared_ptr<VUZAvavodu> network) { network_ = std::move(network); }

 private:
  Client PSMClient_;
  bool isPSMRequestInProgress_ = false;
  bool isPSMRequestPostponed_ = false;
  bool isPSMRequestSuperseded_ = false;
  int32_t PSMStartCount_ = 0;
  int32_t PSMRetryCount_ = 0;
  std::unique_ptr<APMAlarm> PSMRetryAlarm_;
  double sessionStartTimestamp_ = 0;
  std::shared_ptr<VUZAvavodu> network_;
};

class APMGroupContext {
 public:
  using Client = std::shared_ptr<ZIRPrivateSetMembershipGroupClientProtocol>;

  const Client& ZIRGroupClient() const { return ZIRGroupClient_; }
  void setZIRGroupClient(Client client) { ZIRGroupClient_ = std::move(client); }
  // A group-ID request is on the wire.
  bool isGroupIDRequestInProgress() const { return isGroupIDRequestInProgress_; }
  void setIsGroupIDRequestInProgress(bool value) { isGroupIDRequestInProgress_ = value; }
  const std::shared_ptr<VUZAvavodu>& network() const { return network_; }
  void setNetwork(std::shared_ptr<VUZAvavodu> network) { network_ = std::move(network); }

 private:
  Client ZIRGroupClient_;
  bool isGroupIDRequestInProgress_ = false;
  std::shared_ptr<VUZAvavodu> network_;
};

#endif  // MEASUREMENT_CORE_PSM_CONTEXT_H_
