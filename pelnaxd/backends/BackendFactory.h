// SPDX-License-Identifier: MIT
// Makes the SMS backend the settings choose.
#pragma once

#include <memory>

#include "Backend.h"
#include "settings/DaemonSettings.h"

class QObject;

namespace pelnax {

// The backend `settings` choose, not yet started. Throws SettingsError when this build lacks
// that backend.
std::unique_ptr<Backend> makeBackend(const DaemonSettings& settings, QObject* parent = nullptr);

// Whether this build of pelnaxd has `kind`.
bool backendBuiltIn(BackendKind kind);

}  // namespace pelnax
