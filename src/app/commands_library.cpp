#include "app/commands.h"
#include "app/dispatcher.h"

namespace velquin::commands {

void register_library_commands(CommandTable& table) { (void)table; }

}  // namespace velquin::commands
