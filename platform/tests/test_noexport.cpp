// A module that loads but serves nothing: it has no DllGetClassObject.
extern "C" int VxqtTestNoExport() { return 1; }
