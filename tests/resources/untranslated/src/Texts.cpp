// A source with one text the catalog below translates and one it lacks.
const char* Translated() { return _("Translated text"); }
const char* Forgotten() { return _("Forgotten text"); }
