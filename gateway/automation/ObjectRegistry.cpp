// SPDX-License-Identifier: MIT
#include "ObjectRegistry.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Apartment.h"

namespace automation {
namespace {

// Per class identifier, the registrations in the order made; the newest one answers.
template <class Entry>
class Table {
 public:
  // Stores the entry under a key that is not reused, and the returned Registration remembers that
  // key, so revoking it removes exactly this row even when the same identifier is registered
  // several times. The callback holds `this`, so the table must still exist when it runs.
  Registration add(const Guid& id, Entry entry) {
    std::lock_guard lock(mutex_);
    const std::uint64_t key = nextKey_++;
    rows_[id].emplace_back(key, std::move(entry));
    return Registration([this, id, key] { remove(id, key); });
  }
  // Returns a copy made under the lock, so callers run a factory or server without holding the
  // mutex. With A and then B registered, B answers; once B is revoked, A does again.
  std::optional<Entry> newest(const Guid& id) const {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(id);
    if (it == rows_.end() || it->second.empty()) return std::nullopt;
    return it->second.back().second;
  }

 private:
  void remove(const Guid& id, std::uint64_t key) {
    // Declared before the lock so that it is destroyed after it: destroying an entry may run code
    // that comes back to this table, and the mutex is not recursive.
    std::vector<std::pair<std::uint64_t, Entry>> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    auto& list = it->second;
    for (auto row = list.begin(); row != list.end(); ++row) {
      if (row->first == key) {
        removed.push_back(std::move(*row));
        list.erase(row);
        break;
      }
    }
    if (list.empty()) rows_.erase(it);
  }

  mutable std::mutex mutex_;
  std::uint64_t nextKey_ = 1;
  std::map<Guid, std::vector<std::pair<std::uint64_t, Entry>>> rows_;
};

// Built on first use, so a registration made during another unit's static initialization finds a
// constructed table.
Table<ClassFactory>& classes() {
  static Table<ClassFactory> table;
  return table;
}
Table<ComPtr<IUnknown>>& running() {
  static Table<ComPtr<IUnknown>> table;
  return table;
}
Table<std::shared_ptr<LocalServer>>& localServers() {
  static Table<std::shared_ptr<LocalServer>> table;
  return table;
}

}  // namespace

Registration registerClass(const Guid& classId, ClassFactory factory) {
  return classes().add(classId, std::move(factory));
}

Registration registerActiveObject(const Guid& classId, ComPtr<IUnknown> object) {
  return running().add(classId, std::move(object));
}

Registration registerLocalServer(const Guid& classId, std::shared_ptr<LocalServer> server) {
  return localServers().add(classId, std::move(server));
}

HRESULT getActiveObject(const Guid& classId, ComPtr<IUnknown>& out) {
  out.reset();
  if (!apartmentStarted()) return CO_E_NOTINITIALIZED;
  if (auto object = running().newest(classId)) {
    out = std::move(*object);
    return S_OK;
  }
  if (auto server = localServers().newest(classId)) {
    const HRESULT hr = (*server)->findRunning(out);
    // A server may have written an object before failing; callers get one only together with a
    // success code.
    if (failed(hr)) out.reset();
    return hr;
  }
  return MK_E_UNAVAILABLE;
}

HRESULT createInstance(const Guid& classId, ComPtr<IUnknown>& out) {
  out.reset();
  if (!apartmentStarted()) return CO_E_NOTINITIALIZED;
  // Stays the answer when neither table knows the class.
  HRESULT hr = REGDB_E_CLASSNOTREG;
  // The local server is tried only when no class is registered. A factory that fails has its own
  // code returned, with no second attempt through the server.
  if (auto factory = classes().newest(classId)) {
    hr = (*factory)(out);
  } else if (auto server = localServers().newest(classId)) {
    hr = (*server)->launch(out);
  }
  if (failed(hr)) {
    out.reset();
  } else if (!out) {
    hr = E_UNEXPECTED;  // a factory that claims success must hand out an object
  }
  return hr;
}

}  // namespace automation
