// Peers for the TCP service tests: the test kit's loopback listeners, free
// ports, bounded peer reads and writes, PKI and `openssl s_server`.
#pragma once

#include "vxpeers.h"
#include "vxtls.h"

namespace itcptest {

using vxtest::freePort;
using vxtest::LoopbackListener;
using vxtest::loopback;
using vxtest::pki;
using vxtest::readSome;
using vxtest::run;
using vxtest::SServer;
using vxtest::writeAll;

}  // namespace itcptest
