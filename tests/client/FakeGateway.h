// SPDX-License-Identifier: MIT
// A scriptable in-process gateway: counts lookups, creations and subscriptions, fails any step
// with any status and error information, can lack interfaces, and fires any event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/ConnectionPoint.h"
#include "automation/ErrorInfo.h"
#include "automation/NoTypeInformation.h"
#include "automation/ObjectRegistry.h"

namespace fake {

using namespace automation;

// One scripted failure: the status a step returns and the error information it leaves pending.
struct Failure {
  HRESULT code = E_FAIL;
  std::optional<ErrorInfo> info;
};

struct Script {
  bool offersConnectionPoints = true;
  bool offersPelnax = true;
  std::optional<Failure> startServer;
  std::optional<Failure> stopServer;
  std::optional<Failure> sendSms;
  std::optional<HRESULT> advise;  // Advise fails with this code
  OleVariant sendResult{std::int32_t{1}};
};

struct Counters {
  int startServer = 0;
  int stopServer = 0;
  int sendSms = 0;
  int advise = 0;
  int unadvise = 0;
  OleVariant lastRecipient;
  OleVariant lastText;
  bool resultWasClearedOnEntry = false;
};

class FakeGatewayObject final
    : public ComObject<FakeGatewayObject, NoTypeInformation<IPelnax>, IConnectionPointContainer> {
 public:
  FakeGatewayObject(Script& script, Counters& counters, int& liveObjects);
  ~FakeGatewayObject() override;

  HRESULT Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*, OleVariant*, ExcepInfo*,
                 std::uint32_t*) override;
  HRESULT StartServer() override;
  HRESULT StopServer() override;
  HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) override;
  HRESULT FindConnectionPoint(const Guid& id, IConnectionPoint** point) override;

  // Fires event `dispId` to every subscriber with `args` as the gateway places them.
  std::vector<HRESULT> fire(std::int32_t dispId, const std::vector<OleVariant>& args);
  std::size_t subscribers() const;

 protected:
  void* findInterface(const Guid& id) override;

 private:
  HRESULT run(const std::optional<Failure>& failure);

  Script& script_;
  Counters& counters_;
  int& liveObjects_;
  ComPtr<IConnectionPoint> point_;
  ConnectionPoint* pointImpl_;
};

// Registers the fake under the gateway's class identifier for the test's lifetime: lookups find
// it once it runs, creation starts it (one object, like one server process).
class FakeGateway {
 public:
  enum class Start { NotRunning, Running };
  explicit FakeGateway(Start start = Start::NotRunning);
  ~FakeGateway();

  Script script;
  Counters counters;
  int lookups = 0;
  int creations = 0;
  std::optional<HRESULT> creationFailure;
  int liveObjects = 0;

  // The one object handed out (null until created).
  FakeGatewayObject* object() const { return object_.get(); }
  // Forgets the object: it lives on only as long as its clients hold it.
  void dropObject();

 private:
  class Lookup;
  ComPtr<FakeGatewayObject> object_;
  Registration classRegistration_;
  Registration lookupRegistration_;
};

}  // namespace fake
