#include "app/commands.h"
#include "app/dispatcher.h"

namespace velquin::commands {

void register_device_commands(CommandTable& table) { (void)table; }

}  // namespace velquin::commands
