// Camera templates; filled in with the command.
