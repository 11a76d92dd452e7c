#pragma once
// Both ends of a resource transfer and their shared wire formats.

#include "rns-protocol/resource_adv.hpp"
#include "rns-protocol/resource_inbound.hpp"
#include "rns-protocol/resource_outbound.hpp"
