package main

import (
	"bytes"
	"encoding/json"
	"fmt"
)

// The kernel's "Listable": one value or a list of them; one value reads as
// a list of one.
type Listable []json.RawMessage

func (l *Listable) UnmarshalJSON(b []byte) error {
	var many []json.RawMessage
	if err := json.Unmarshal(b, &many); err == nil {
		if many == nil {
			many = []json.RawMessage{}
		}
		*l = many
		return nil
	}
	*l = Listable{json.RawMessage(b)}
	return nil
}

// Texts of a Listable, for the path checks.
func (l Listable) texts() []string {
	var out []string
	for _, e := range l {
		var s string
		if json.Unmarshal(e, &s) == nil {
			out = append(out, s)
		}
	}
	return out
}

// strict decodes b into v refusing unknown members, as the kernel decodes
// its option objects.
func strict(b []byte, v any) error {
	d := json.NewDecoder(bytes.NewReader(b))
	d.DisallowUnknownFields()
	if err := d.Decode(v); err != nil {
		return err
	}
	return nil
}

// The "type" of a typed object, read before the type's own struct is
// chosen.
func typeOf(b []byte) (string, bool, error) {
	var t struct {
		Type *string `json:"type"`
	}
	if err := json.Unmarshal(b, &t); err != nil {
		return "", false, err
	}
	if t.Type == nil {
		return "", false, nil
	}
	return *t.Type, true, nil
}

// A typed object: its type chose Value, a pointer to the type's struct.
type Typed struct{ Value any }

func decodeTyped(b []byte, place string, types map[string]func() any, untyped func() any) (Typed, error) {
	t, has, err := typeOf(b)
	if err != nil {
		return Typed{}, err
	}
	var mk func() any
	if !has && untyped != nil {
		mk = untyped
	} else if m, ok := types[t]; ok && has {
		mk = m
	}
	if mk == nil {
		return Typed{}, fmt.Errorf("%s: unknown type %q", place, t)
	}
	v := mk()
	if err := strict(b, v); err != nil {
		return Typed{}, fmt.Errorf("%s type %q: %w", place, t, err)
	}
	return Typed{v}, nil
}
