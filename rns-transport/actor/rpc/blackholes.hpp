#pragma once
// The blackhole and identity requests of the query dispatcher. Each runs on the actor's task
// with the request's wall-clock `now`; every change to the blackhole table is published.

#include "rns-transport/actor/state.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

RpcResponse answer_rpc(TransportState& state, request::GetBlackholedIdentities& r, double now);
RpcResponse answer_rpc(TransportState& state, request::BlackholeIdentity& r, double now);
RpcResponse answer_rpc(TransportState& state, request::UnblackholeIdentity& r, double now);
RpcResponse answer_rpc(TransportState& state, request::IsBlackholed& r, double now);
RpcResponse answer_rpc(TransportState& state, request::ClearSystemBlackholes& r, double now);
RpcResponse answer_rpc(TransportState& state, request::BuildBlackholeManifest& r, double now);
RpcResponse answer_rpc(TransportState& state, request::ApplyBlackholeManifest& r, double now);
RpcResponse answer_rpc(TransportState& state, request::PurgeUnverifiedBlackholes& r, double now);
RpcResponse answer_rpc(TransportState& state, request::RetainIdentity& r, double now);
RpcResponse answer_rpc(TransportState& state, request::ResolveIdentityHash& r, double now);
RpcResponse answer_rpc(TransportState& state, request::FilterBlackholedDests& r, double now);

}  // namespace rns::transport
