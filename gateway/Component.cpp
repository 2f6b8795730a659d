// SPDX-License-Identifier: MIT
#include "Component.h"

namespace framework {

TComponent::TComponent(TComponent* owner) : owner_(owner) {}

TComponent::~TComponent() {
  // Newest first, so a component never outlives one it was created after.
  while (!components_.empty()) components_.pop_back();
}

void TComponent::NotifyLoaded() {
  for (auto& component : components_) component->Loaded();
}

}  // namespace framework
