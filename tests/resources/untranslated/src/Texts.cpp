// A source with one text the catalog below translates and two it lacks, one
// of them spanning two lines (the catalog writes its msgid over several lines).
const char* Translated() { return _("Translated text"); }
const char* Forgotten() { return _("Forgotten text"); }
const char* ForgottenTwoLines() { return _("Forgotten first line\nand its second line"); }
