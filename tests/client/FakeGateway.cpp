// SPDX-License-Identifier: MIT
#include "FakeGateway.h"

namespace fake {

// The object answers each gateway call from the shared Script and notes it in the shared Counters,
// both of which belong to FakeGateway and are held by reference, so a test can change the script
// between calls. Subscriptions pass through a counting wrapper, or meet a refusing point if the
// script says so, while fire() goes straight to the real connection point. FakeGateway makes the
// object reachable in two ways: the lookup finds it once it exists, and creation makes it on first
// use.
FakeGatewayObject::FakeGatewayObject(Script& script, Counters& counters, int& liveObjects)
    : script_(script), counters_(counters), liveObjects_(liveObjects) {
  auto point = ConnectionPoint::create(PelnaxGatewayIdentity.EventIID, this);
  // The plain pointer keeps the concrete type, which fire() and subscribers() need; it must be
  // taken before the move and is valid as long as point_ holds the reference.
  pointImpl_ = point.get();
  point_ = std::move(point);
  ++liveObjects_;
}

FakeGatewayObject::~FakeGatewayObject() {
  // A client may still hold the point through its wrapper after this object is gone, so the point
  // must let go of its container first.
  pointImpl_->detachContainer();
  --liveObjects_;
}

// The script is read on each query, so a switch changed in mid-test counts from the next one.
// IPelnax and IDispatch disappear together, while the connection points have a switch of their
// own.
void* FakeGatewayObject::findInterface(const Guid& id) {
  if (id == IConnectionPointContainer::iid && !script_.offersConnectionPoints) return nullptr;
  if ((id == IPelnax::iid || id == IDispatch::iid) && !script_.offersPelnax) return nullptr;
  return ComObject::findInterface(id);
}

HRESULT FakeGatewayObject::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*, OleVariant*,
                                  ExcepInfo*, std::uint32_t*) {
  return E_NOTIMPL;
}

HRESULT FakeGatewayObject::run(const std::optional<Failure>& failure) {
  if (!failure) return S_OK;
  if (failure->info) setErrorInfo(*failure->info);
  return failure->code;
}

HRESULT FakeGatewayObject::StartServer() {
  ++counters_.startServer;
  return run(script_.startServer);
}

HRESULT FakeGatewayObject::StopServer() {
  ++counters_.stopServer;
  return run(script_.stopServer);
}

HRESULT FakeGatewayObject::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  ++counters_.sendSms;
  counters_.lastRecipient = *recipient;
  counters_.lastText = *messagetext;
  // Read before the result is written below, so it shows what the caller passed in.
  counters_.resultWasClearedOnEntry = result->isEmpty();
  const HRESULT hr = run(script_.sendSms);
  if (succeeded(hr)) *result = script_.sendResult;
  return hr;
}

HRESULT FakeGatewayObject::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  *point = nullptr;
  if (id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  if (script_.advise) {
    // A point whose Advise always fails, like a gateway refusing subscribers.
    class Refusing final : public ComObject<Refusing, IConnectionPoint> {
     public:
      Refusing(HRESULT code, int& attempts) : code_(code), attempts_(attempts) {}
      HRESULT GetConnectionInterface(Guid*) override { return E_NOTIMPL; }
      HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
      HRESULT Advise(IUnknown*, std::uint32_t* cookie) override {
        // Refused attempts count as well, so one refusal followed by one success gives 2.
        ++attempts_;
        *cookie = 0;
        return code_;
      }
      HRESULT Unadvise(std::uint32_t) override { return CONNECT_E_NOCONNECTION; }

     private:
      HRESULT code_;
      int& attempts_;
    };
    *point = Refusing::create(*script_.advise, counters_.advise).detach();
    return S_OK;
  }
  // Counts through a thin wrapper so the real connection point does the bookkeeping.
  class Counting final : public ComObject<Counting, IConnectionPoint> {
   public:
    Counting(ComPtr<IConnectionPoint> inner, Counters& counters) : inner_(std::move(inner)), counters_(counters) {}
    HRESULT GetConnectionInterface(Guid* id) override { return inner_->GetConnectionInterface(id); }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** c) override {
      return inner_->GetConnectionPointContainer(c);
    }
    HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override {
      // Counted before the real point answers, so the number is of attempts and not of live
      // subscriptions.
      ++counters_.advise;
      return inner_->Advise(sink, cookie);
    }
    HRESULT Unadvise(std::uint32_t cookie) override {
      ++counters_.unadvise;
      return inner_->Unadvise(cookie);
    }

   private:
    ComPtr<IConnectionPoint> inner_;
    Counters& counters_;
  };
  *point = Counting::create(point_, counters_).detach();
  return S_OK;
}

std::vector<HRESULT> FakeGatewayObject::fire(std::int32_t dispId, const std::vector<OleVariant>& args) {
  return pointImpl_->fire(dispId, args);
}

std::size_t FakeGatewayObject::subscribers() const { return pointImpl_->subscriberCount(); }

// Answers "is it running?" and counts each time it is asked.
class FakeGateway::Lookup final : public LocalServer {
 public:
  explicit Lookup(FakeGateway& owner) : owner_(owner) {}
  HRESULT findRunning(ComPtr<IUnknown>& out) override {
    ++owner_.lookups;
    // Before the first creation there is nothing to find, and a caller has to go on to create the
    // object.
    if (!owner_.object_) return MK_E_UNAVAILABLE;
    out = ComPtr<IUnknown>::share(static_cast<IPelnax*>(owner_.object_.get()));
    return S_OK;
  }
  HRESULT launch(ComPtr<IUnknown>&) override { return REGDB_E_CLASSNOTREG; }

 private:
  FakeGateway& owner_;
};

FakeGateway::FakeGateway(Start start) {
  // Both registrations keep a pointer to this FakeGateway, so they must be revoked before it goes
  // away, which the destructor does.
  classRegistration_ = registerClass(PelnaxGatewayIdentity.ClassID, [this](ComPtr<IUnknown>& out) {
    ++creations;
    // The attempt is already counted here, so failed creations show in creations too.
    if (creationFailure) return *creationFailure;
    // Later creations get the object that exists, so clients share one gateway and its
    // subscribers.
    if (!object_) object_ = FakeGatewayObject::create(script, counters, liveObjects);
    out = ComPtr<IUnknown>::share(static_cast<IPelnax*>(object_.get()));
    return S_OK;
  });
  lookupRegistration_ = registerLocalServer(PelnaxGatewayIdentity.ClassID, std::make_shared<Lookup>(*this));
  // Made directly and not through the class registration, so creations stays 0 for a gateway that
  // was already running.
  if (start == Start::Running) object_ = FakeGatewayObject::create(script, counters, liveObjects);
}

FakeGateway::~FakeGateway() {
  lookupRegistration_.revoke();
  classRegistration_.revoke();
}

void FakeGateway::dropObject() { object_.reset(); }

}  // namespace fake
