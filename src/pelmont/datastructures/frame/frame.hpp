// The module frame shared by every extension module of the package.
#pragma once

#include "function.hpp"
#include "generator.hpp"
#include "guard.hpp"
#include "module.hpp"
#include "ops.hpp"
#include "ref.hpp"
#include "slots.hpp"
