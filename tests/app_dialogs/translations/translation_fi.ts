<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
<context><name>LanguageProbe</name>
<message><source>Hello</source><translation>Hei</translation></message>
</context>
</TS>
