// SPDX-License-Identifier: MIT
// Owned components: an owner destroys what it owns, newest first, and tells each owned
// component when the owner's form description has been read completely.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace framework {

class TObject {
 public:
  virtual ~TObject() = default;
  // Runs once the most derived constructor has finished (construction helpers call it).
  virtual void AfterConstruction() {}
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // Makes a component owned by this one; it lives until this one is destroyed.
  template <class T, class... Args>
  T& createOwned(Args&&... args) {
    auto made = std::make_unique<T>(this, std::forward<Args>(args)...);
    T& ref = *made;
    components_.push_back(std::move(made));
    ref.AfterConstruction();
    return ref;
  }
  // Makes a component with no owner; the caller owns it.
  template <class T, class... Args>
  static std::unique_ptr<T> createUnowned(Args&&... args) {
    auto made = std::make_unique<T>(nullptr, std::forward<Args>(args)...);
    made->AfterConstruction();
    return made;
  }

  TComponent* Owner() const { return owner_; }
  std::size_t ComponentCount() const { return components_.size(); }
  TComponent* Components(std::size_t index) const { return components_.at(index).get(); }

  // Gives every owned component its after-loading notification, in creation order.
  void NotifyLoaded();

 protected:
  // The owner's description has been read completely.
  virtual void Loaded() {}

 private:
  TComponent* owner_;
  std::vector<std::unique_ptr<TComponent>> components_;
};

}  // namespace framework
