#pragma once
// A warning of the port layer to the Qt log, category korbex.port (for code
// that keeps Qt's headers out).
void logPortWarning(const char* text);
