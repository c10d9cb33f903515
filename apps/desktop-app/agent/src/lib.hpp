#pragma once

namespace tessaryn {

// The process entry: proxy mode when the first argument is --mcp-proxy, else the agent.
int agent_main(int argc, char** argv);

}  // namespace tessaryn
