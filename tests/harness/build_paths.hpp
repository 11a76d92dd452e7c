#pragma once
// Where this build put the programs and scripts that tests and benchmarks start. The paths live
// in a small source the build writes for each program (corvanta_build_paths in CMakeLists.txt),
// not in compile definitions: the checkout's path differs in every clone, and a definition
// holding it made the compiler cache miss every large batch that carries it.

extern "C" {
extern const char corvanta_path_corvanta_node[];
extern const char corvanta_path_fake_bluez[];
extern const char corvanta_path_piv_card[];
extern const char corvanta_path_rpc_wire_check[];
extern const char corvanta_path_tool_ble_mesh_node[];
extern const char corvanta_path_tool_identity_tool[];
extern const char corvanta_path_tool_kiss_tnc_sim[];
extern const char corvanta_path_tool_lossy_relay[];
extern const char corvanta_path_tool_null_modem[];
extern const char corvanta_path_tool_rnode_sim[];
extern const char corvanta_path_tool_rpc_query[];
extern const char corvanta_path_tool_runtime_node[];
extern const char corvanta_path_tool_traffic_source[];
extern const char corvanta_path_tool_webview_host[];
}

#define CORVANTA_NODE_PATH corvanta_path_corvanta_node
#define FAKE_BLUEZ_PATH corvanta_path_fake_bluez
#define PIV_CARD_PATH corvanta_path_piv_card
#define RPC_WIRE_CHECK_PATH corvanta_path_rpc_wire_check
#define TOOL_BLE_MESH_NODE_PATH corvanta_path_tool_ble_mesh_node
#define TOOL_IDENTITY_TOOL_PATH corvanta_path_tool_identity_tool
#define TOOL_KISS_TNC_SIM_PATH corvanta_path_tool_kiss_tnc_sim
#define TOOL_LOSSY_RELAY_PATH corvanta_path_tool_lossy_relay
#define TOOL_NULL_MODEM_PATH corvanta_path_tool_null_modem
#define TOOL_RNODE_SIM_PATH corvanta_path_tool_rnode_sim
#define TOOL_RPC_QUERY_PATH corvanta_path_tool_rpc_query
#define TOOL_RUNTIME_NODE_PATH corvanta_path_tool_runtime_node
#define TOOL_TRAFFIC_SOURCE_PATH corvanta_path_tool_traffic_source
#define TOOL_WEBVIEW_HOST_PATH corvanta_path_tool_webview_host
