<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nl_NL">
<context><name>QPlatformTheme</name>
<message><source>Cancel</source><translation>Annuleren</translation></message>
</context>
</TS>
