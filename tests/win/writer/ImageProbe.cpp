// A DLL with known bytes in its image, for the tests of ImageFile: they load a
// copy of it, then rename that copy away and put another file at its name.
extern "C" __declspec(dllexport) const char kProbeBytes[] =
    "vantroPatch image probe: these bytes stand in the DLL's read-only data, "
    "as a payload stands in the installer's resources.";
