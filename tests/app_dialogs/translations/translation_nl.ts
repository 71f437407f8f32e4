<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nl_NL">
<context><name>LanguageDialog</name>
<message><source>Keyboard</source><translation>Toetsenbord</translation></message>
<message><source>Language (l): </source><translation>Taal (l): </translation></message>
<message><source>Unknown Version</source><translation>Onbekende versie</translation></message>
</context>
<context><name>util</name>
<message><source>Kelvane Flashcraft %1 (g%2) - Built: %3</source><translation>Kelvane Flashcraft %1 (g%2) - Gebouwd: %3</translation></message>
</context>
<context><name>LanguageProbe</name>
<message><source>Hello</source><translation>Hallo</translation></message>
</context>
</TS>
