// The shared sign-in library in one include.
#pragma once

#include "korva/signin/context.hpp"
#include "korva/signin/lock.hpp"
#include "korva/signin/record.hpp"
#include "korva/signin/signout.hpp"
#include "korva/signin/sso.hpp"
#include "korva/signin/url.hpp"
#include "korva/signin/vault.hpp"
