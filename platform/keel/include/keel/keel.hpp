// keel/keel.hpp: everything of keel's public API.
#pragma once

#include "keel/acl.hpp"
#include "keel/app.hpp"
#include "keel/context.hpp"
#include "keel/json.hpp"
#include "keel/pattern.hpp"
#include "keel/runtime.hpp"
#include "keel/window.hpp"
