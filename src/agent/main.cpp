#include "agent/entry.hpp"

int main(int argc, char** argv) { return qorin::agent::agent_main(argc, argv); }
