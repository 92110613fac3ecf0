// Reads one registry string value addressed by a single full path:
// root key name, subkeys and value name joined by backslashes. The path is
// CP932 text split by CP932's rules; the value is UTF-16 as stored.
#pragma once
#include <string>

class TznRegistry {
public:
    // True when the path was walked to its end; value then holds what was
    // read (empty when the value is absent or of length 0), or is left as it
    // was for a path of no elements or of a root name alone. False when the
    // first element names no root key or a key does not open; value is left
    // as it was. A value that is no string, or that cannot be read, raises
    // ERegistryException. Reads only: every key is opened with KEY_READ.
    bool ReadStringByPath(std::string path, std::wstring& value);
};
