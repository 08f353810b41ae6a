// The cluster as the rest of the server sees it: the node with its membership and hooks
// (cluster/node.h), the wire protocol with the token check and the state document
// (cluster/protocol.h), and the outgoing HTTP client the nodes talk through
// (cluster/client.h is included where it is used).
#pragma once

#include "server/cluster/node.h"
#include "server/cluster/protocol.h"
