// TumbleforgeServer: the desktop host window beside the console server.

#include "host/ui/startup.h"

int main(int argc, char** argv) { return tf::host::ui::main_entry(argc, argv); }
