// The field lists of the configuration record, in declaration order, for the reader and the text form.
// Internal to yv_conf.
#ifndef YV_APP_CONF_CONFIG_FIELDS_H_
#define YV_APP_CONF_CONFIG_FIELDS_H_

#include <type_traits>

#include "app/conf/config.h"

namespace yv::conf::internal {

// Lists the record's sections and fields once, so that generic code can walk them without naming
// any. Each visit passes a name and a reference to the member, which lets one lambda read or fill
// fields of different types. The constraint accepts a type or its const form, so the same list
// serves a const record and a mutable one, and it is also what selects the ForEachField overload.
// A field left out here would not be bound from a file, and its key would be reported as unknown.
template <typename T, typename U>
concept SameOrConst = std::is_same_v<std::remove_const_t<T>, U>;

// Calls visit(name, section) for each section of the record, in declaration order.
template <typename C, typename V>
requires SameOrConst<C, Config>
void ForEachSection(C& c, V&& visit) {
  // The strings matter as much as the members: the reader matches them against file keys and
  // builds paths from them, such as "Default.RpcPort" in messages and DEFAULT.RPCPORT for the
  // environment.
  visit("Default", c.Default);
  visit("Deamon", c.Deamon);
  visit("Database", c.Database);
  visit("Discovery", c.Discovery);
  visit("Internal", c.Internal);
  visit("Api", c.Api);
  visit("Logger", c.Logger);
}

// Calls visit(name, field) for each field of a section or item, in declaration order.
template <typename S, typename V>
requires SameOrConst<S, DefaultConf>
void ForEachField(S& s, V&& visit) {
  visit("HostAddr", s.HostAddr);
  visit("RpcPort", s.RpcPort);
  visit("RpcGwPort", s.RpcGwPort);
  visit("SubPort", s.SubPort);
  visit("SubGwPort", s.SubGwPort);
  visit("DiagAddr", s.DiagAddr);
}

template <typename S, typename V>
requires SameOrConst<S, DeamonConf>
void ForEachField(S& s, V&& visit) {
  visit("IsDeamon", s.IsDeamon);
  visit("ServAddr", s.ServAddr);
  visit("ServAddrs", s.ServAddrs);
  // RpcPort and RpcGwPort also exist in Default, so a field name alone does not identify a field;
  // the reader's search for a misplaced key takes the first section in order.
  visit("RpcPort", s.RpcPort);
  visit("RpcGwPort", s.RpcGwPort);
  visit("Token", s.Token);
}

template <typename S, typename V>
requires SameOrConst<S, DatabaseConf>
void ForEachField(S& s, V&& visit) {
  visit("DbDriver", s.DbDriver);
  visit("DbSource", s.DbSource);
  visit("ShowSQL", s.ShowSQL);
}

template <typename S, typename V>
requires SameOrConst<S, ServiceItem>
void ForEachField(S& s, V&& visit) {
  visit("Name", s.Name);
  visit("Id", s.Id);
  visit("Address", s.Address);
  visit("Port", s.Port);
  visit("Intro", s.Intro);
}

// The member is a list of items, not a scalar; the reader binds its items through the ServiceItem
// overload.
template <typename S, typename V>
requires SameOrConst<S, ServiceConf>
void ForEachField(S& s, V&& visit) { visit("Service", s.Service); }

template <typename S, typename V>
requires SameOrConst<S, InternalConf>
void ForEachField(S& s, V&& visit) {
  visit("EnableAccountAutoLogin", s.EnableAccountAutoLogin);
  visit("TickUpdateFreq", s.TickUpdateFreq);
  visit("IndicatorUpdateFreq", s.IndicatorUpdateFreq);
  visit("ChannelSrc", s.ChannelSrc);
  visit("MaxOrdersPerCall", s.MaxOrdersPerCall);
  visit("AdapterLoginWait", s.AdapterLoginWait);
}

template <typename S, typename V>
requires SameOrConst<S, ApiConf>
void ForEachField(S& s, V&& visit) {
  visit("EnableApiToken", s.EnableApiToken);
  visit("ApiToken", s.ApiToken);
}

template <typename S, typename V>
requires SameOrConst<S, LoggerConf>
void ForEachField(S& s, V&& visit) {
  visit("Mode", s.Mode);
  visit("OutputPaths", s.OutputPaths);
  visit("InternalDebug", s.InternalDebug);
}

}  // namespace yv::conf::internal

#endif  // YV_APP_CONF_CONFIG_FIELDS_H_
